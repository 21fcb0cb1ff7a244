#!/usr/bin/env bash
# The packages' version (packaging/version.sh) in a scratch repository: two commits give two
# versions and dpkg puts the later one higher, both above the plain product version that
# earlier builds carried; a tree with uncommitted changes gets a version above its commit's; the
# changelog entry names the same version; sources without git keep the product's version.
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
# Uncommitted changes: a version of their own above the commit's, so that apt installs them.
echo change >>file
changed=$(DUNVALE_BUILD_TIME=20261218.061500 "$version" 3.0)
echo "with a change: $changed"
check "a changed tree adds the build's time to its commit's version" test "$changed" = "$second+local20261218.061500"
check "and sorts above its commit's build" dpkg --compare-versions "$changed" gt "$second"
check "the changelog entry says so" grep -qF "With uncommitted changes, built at 20261218.061500 UTC." \
    <<<"$(DUNVALE_BUILD_TIME=20261218.061500 "$version" --entry 3.0)"
check "a later build of the changed tree sorts higher again" dpkg --compare-versions \
    "$(DUNVALE_BUILD_TIME=20261218.061501 "$version" 3.0)" gt "$changed"
check "a commit named by revision is the commit alone" test "$("$version" 3.0 "$(git rev-parse HEAD)")" = "$second"
git checkout -q file
echo new >new-file
check "a file added and not ignored counts as a change" grep -qE '\+local[0-9]{8}\.[0-9]{6}$' <<<"$("$version" 3.0)"
rm new-file
commit 2026-12-18T07:00:00+01:00
check "the next commit sorts above the changed tree's build" dpkg --compare-versions "$("$version" 3.0)" gt "$changed"
mkdir "$work/archive"
cd "$work/archive"
check "sources without git keep the product's version" test "$(GIT_CEILING_DIRECTORIES=$work "$version" 3.0)" = 3.0
check "and add no changelog entry" test -z "$(GIT_CEILING_DIRECTORIES=$work "$version" --entry 3.0)"
exit "$fail"
