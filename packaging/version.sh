#!/bin/sh
# The version of the packages of one build: the product's version, then the time (UTC) and the
# hash of the commit they are built from, e.g. 3.0+git20261217.223015.1a2b3c4. dpkg orders a
# later commit's build above an earlier one's (and both above a plain 3.0), so apt installs it
# over the last one; two builds of one commit are one version. A tree with uncommitted changes
# (tracked files changed, or files git does not ignore added) adds the time of the build, e.g.
# 3.0+git20261217.223015.1a2b3c4+local20261218.061500: dpkg orders it above its commit's build,
# so apt installs the change. Without git (sources from an archive), the product's version alone.
#   version.sh PRODUCT_VERSION [REVISION]         prints the version
#   version.sh --entry PRODUCT_VERSION [REVISION]  prints the changelog entry of that build
# DUNVALE_BUILD_TIME (YYYYmmdd.HHMMSS, UTC) is the build's time; the clock's when unset. A
# REVISION other than HEAD names a commit alone: the tree's changes are not its.
# Run in the source tree.
set -eu
entry=0
if [ "${1:-}" = --entry ]; then
    entry=1
    shift
fi
product=${1:?usage: version.sh [--entry] PRODUCT_VERSION [REVISION]}
revision=${2:-HEAD}
commit() { TZ=UTC LC_ALL=C git -c safe.directory='*' log -1 --no-show-signature "--date=format-local:$1" "--format=$2" "$revision" 2>/dev/null; }
stamp=$(commit '%Y%m%d.%H%M%S' '%cd.%h') || stamp=""
if [ -z "$stamp" ]; then
    [ "$entry" = 1 ] || echo "$product"
    exit 0
fi
version=$product+git$stamp
changed=""
if [ "$revision" = HEAD ] && [ -n "$(git -c safe.directory='*' --no-optional-locks status --porcelain 2>/dev/null | head -1)" ]; then
    built=${DUNVALE_BUILD_TIME:-$(TZ=UTC date +%Y%m%d.%H%M%S)}
    version=$version+local$built
    changed="
    With uncommitted changes, built at $built UTC."
fi
if [ "$entry" = 0 ]; then
    echo "$version"
    exit 0
fi
cat <<END
dunvale ($version) unstable; urgency=medium

  * Built from commit $(commit '%Y-%m-%d %H:%M:%S' '%h of %cd') UTC.$changed
    Each build has a version of its own, the product's followed by its
    commit's time and hash, so that apt installs a later build over an
    earlier one.

 -- Dunvale developers <maintainers@dunvale.invalid>  $(commit '%a, %d %b %Y %H:%M:%S +0000' '%cd')

END
