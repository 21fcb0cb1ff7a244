#include <cstdlib>

// Qt and the libraries under it keep one-time blocks (plugin and font caches,
// thread data) for the life of the process; the leak checker is told of them.
extern "C" const char* __lsan_default_options()
{
    return "suppressions=" ZEDKA_LSAN_SUPPRESSIONS;
}

// These programs dlopen the token libraries, whose thread-local blocks the runtime would
// track by a guess that can mistake an allocator header for glibc's and make the exit scan
// read from near address zero. The dynamic loader's blocks are scanned as roots anyway.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}

// Under a real display Qt's GLX integration has Mesa set up blocks once, from code it loads and
// unloads again: the leak checker's stacks stop there, so no suppression can name them. Nothing
// these programs draw needs GL. (Set before main, so QApplication and the children see it.)
namespace
{
[[maybe_unused]] const bool noGlIntegration = setenv("QT_XCB_GL_INTEGRATION", "none", 0) == 0;
}
