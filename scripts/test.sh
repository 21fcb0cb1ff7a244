#!/usr/bin/env bash
# Runs every test: a normal build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh --tsan   only the tests labelled "threads", in a ThreadSanitizer
#                            tree (build-tsan/, just their targets)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

if [[ "${1:-}" == "--tsan" ]]; then
  SETUP_INSTALL_ONLY=1 "$here/scripts/setup.sh"
  cmake -S "$here" -B "$here/build-tsan" -G Ninja -DDUNVALE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DDUNVALE_SANITIZE=thread
  cmake --build "$here/build-tsan" -j "$jobs" --target zedka_threads_tests
  # One suppression: Qt 5 itself is not built with the sanitizer.
  TSAN_OPTIONS="suppressions=$here/desktop/model/tests/tsan.supp halt_on_error=1" \
    ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" --timeout 600 -L threads
  exit
fi

SETUP_INSTALL_ONLY=1 "$here/scripts/setup.sh"

# A test that fails is run once more before the run counts it as failed: on a
# loaded two-core machine LeakSanitizer's exit scan has crashed in a test that
# had passed. A test that needed the second run still shows its first failure.
retry=(--repeat until-pass:2)

CMAKE_ARGS="-DDUNVALE_WERROR=ON" "$here/scripts/setup.sh" "$here/build"
ctest --test-dir "$here/build" --output-on-failure -j "$jobs" --timeout 300 "${retry[@]}"

# Tests labelled "external" load the module into outside programs, which do not
# carry the sanitizer runtime; they run in the normal build only.
CMAKE_ARGS="-DDUNVALE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DDUNVALE_SANITIZE=address,undefined" \
  "$here/scripts/setup.sh" "$here/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs" --timeout 300 -LE external \
  "${retry[@]}"
