# shellcheck shell=bash
# Sourced by the checks whose user PIN another program changes while a dialog of zedka waits,
# with $module and $slot set.
change_pin() { # the driver's step that changes the user PIN from $1 to $2 in a process of its own
  echo "run pkcs11-tool --module $module --slot $slot --login --pin $1 --change-pin --new-pin $2 > /dev/null 2>&1"
}
