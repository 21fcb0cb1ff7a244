#!/usr/bin/python3
# A home on a slow network, for scripts/slow-home-bench.sh: a FUSE file system that passes every
# call through to a folder and answers each one only after DELAY_MS milliseconds. The kernel keeps
# no attributes or names between calls, so every look-up, stat and open reaches it, as on a network
# home without caching. Runs in the foreground until unmounted.
#   slow-home-fs.py FOLDER MOUNTPOINT DELAY_MS
# Needs python3-fusepy (Debian) and /dev/fuse.
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class SlowPassthrough(Operations):
    def __init__(self, root, delay):
        self.root = root
        self.delay = delay

    def __call__(self, op, path, *args):
        time.sleep(self.delay)
        try:
            return super().__call__(op, path, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def getattr(self, path, fh=None):
        st = os.lstat(self.real(path))
        return {key: getattr(st, key) for key in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime",
                                                   "st_nlink", "st_size", "st_uid", "st_ino")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def symlink(self, name, target):
        os.symlink(target, self.real(name))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def link(self, target, name):
        os.link(self.real(name), self.real(target))

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                   "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, length, offset, fh):
        return os.pread(fh, length, offset)

    def write(self, path, buf, offset, fh):
        return os.pwrite(fh, buf, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return os.close(fh)

    def fsync(self, path, fdatasync, fh):
        return os.fsync(fh)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: slow-home-fs.py FOLDER MOUNTPOINT DELAY_MS")
    FUSE(SlowPassthrough(os.path.realpath(sys.argv[1]), int(sys.argv[3]) / 1000.0), sys.argv[2], foreground=True,
         nothreads=False, allow_other=True, default_permissions=True, use_ino=True, attr_timeout=0,
         entry_timeout=0, negative_timeout=0)
