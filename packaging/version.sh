#!/bin/sh
# The version of the packages of one build: the product's version, then the time (UTC) and the
# hash of the commit they are built from, e.g. 3.0+git20261217.223015.1a2b3c4. dpkg orders a
# later commit's build above an earlier one's (and both above a plain 3.0), so apt installs it
# over the last one; two builds of one commit are one version. Without git (sources from an
# archive), the product's version alone.
#   version.sh PRODUCT_VERSION [REVISION]         prints the version
#   version.sh --entry PRODUCT_VERSION [REVISION]  prints the changelog entry of that build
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
if [ "$entry" = 0 ]; then
    echo "$version"
    exit 0
fi
cat <<END
dunvale ($version) unstable; urgency=medium

  * Built from commit $(commit '%Y-%m-%d %H:%M:%S' '%h of %cd') UTC. Each build has a
    version of its own, the product's followed by its commit's time and hash,
    so that apt installs a later build over an earlier one.

 -- Dunvale developers <maintainers@dunvale.invalid>  $(commit '%a, %d %b %Y %H:%M:%S +0000' '%cd')

END
