#!/usr/bin/env bash
# The packages' version (packaging/version.sh) in a scratch repository: two commits give two
# versions and dpkg puts the later one higher, both above the plain product version that
# earlier builds carried; the changelog entry names the same version; sources without git
# keep the product's version.
# Usage: version_check.sh SOURCE_DIR
set -euo pipefail
version=$1/packaging/version.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # check WHAT COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t.invalid GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t.invalid
git init -q "$work/repo"
cd "$work/repo"
commit() { # commit DATE: a commit made at DATE (author time older, as after a rebase)
    echo "$1" >>file
    git add file
    GIT_AUTHOR_DATE="2026-01-01T00:00:00Z" GIT_COMMITTER_DATE=$1 git commit -q -m "$1"
}
commit 2026-12-17T23:59:58+01:00
first=$("$version" 3.0)
commit 2026-12-17T23:59:59+01:00
second=$("$version" 3.0)
echo "versions: $first, $second"
check "a build's version is the product's, the commit's UTC time and its hash" \
    grep -qxE '3\.0\+git20261217\.225958\.[0-9a-f]{7,}' <<<"$first"
check "two commits, two versions" test "$first" != "$second"
check "the later commit's sorts higher" dpkg --compare-versions "$second" gt "$first"
check "above a build of before (3.0)" dpkg --compare-versions "$first" gt 3.0
check "an earlier revision asked by name gives the earlier version" test "$("$version" 3.0 HEAD~1)" = "$first"
check "the changelog entry names the version" grep -qxF "dunvale ($second) unstable; urgency=medium" \
    <<<"$("$version" --entry 3.0)"
mkdir "$work/archive"
cd "$work/archive"
check "sources without git keep the product's version" test "$(GIT_CEILING_DIRECTORIES=$work "$version" 3.0)" = 3.0
check "and add no changelog entry" test -z "$(GIT_CEILING_DIRECTORIES=$work "$version" --entry 3.0)"
exit "$fail"
