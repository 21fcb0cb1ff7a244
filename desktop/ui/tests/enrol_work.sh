# shellcheck shell=bash
# Sourced by the enrolment road checks, with $src set: a work folder to cd into ($work)
# with the test enrolment server up in e/ ($url). With ENROL_WORK set, the folder of a
# calling check whose server is up already: the road then goes on where the caller's
# stands (the renewals after a self-enrolment), and both stay the caller's to end.
if [ -n "${ENROL_WORK:-}" ]; then
  work=$ENROL_WORK
  cd "$work"
else
  work=$(mktemp -d)
  cd "$work"
  trap '"$src/tools/enrolserver/enrolserver.sh" --dir "$work/e" down > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
  ENROLSERVER_UP_TIMEOUT=60 "$src/tools/enrolserver/enrolserver.sh" --dir e up > /dev/null
fi
url=$(cat e/url)
