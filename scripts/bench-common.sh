# shellcheck shell=bash disable=SC2034 # the variables set here are the caller's
# Sourced by the benchmark scripts (bench.sh, list-bench.sh, contents-bench.sh), with $here the
# source tree.
#   bench_needs NAME TOOL... : stops with a line naming the missing tool, and SoftHSM2's module when
#                              softhsm2-util is among them.
#   bench_module MODULE [TARGET...]: sets build (BENCH_BUILD_DIR, else build-bench/), module (MODULE
#                              when set, else that tree's release module, built with the card bench
#                              and the TARGETs), cardbench, softhsm and a fresh work folder, removed
#                              at exit.
#   bench_client             : $work/p11_client, the PKCS#11 client of bench/p11_client.c.
softhsm=/usr/lib/softhsm/libsofthsm2.so
bench_needs() {
    local name=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" > /dev/null || { echo "$name: $tool missing (apt install opensc softhsm2 openssl gcc)" >&2; exit 1; }
        if [ "$tool" = softhsm2-util ] && [ ! -f "$softhsm" ]; then
            echo "$name: $softhsm missing (apt install softhsm2)" >&2
            exit 1
        fi
    done
}
bench_module() {
    build=${BENCH_BUILD_DIR:-$here/build-bench}
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
    local given=${1:-}
    shift || true
    module=${given:-$build/lib/libdunvalep11.so}
    if [ -z "$given" ]; then
        # zedka looks for the module and the Java Card library first in the folder it was built
        # with (/usr/lib/ by default, where this tree's are not): this tree's lib/.
        cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
            -DZEDKA_LIB_PATH="$build/lib/" > /dev/null
        cmake --build "$build" --target dunvalep11 dunvale-cardemu dunvale-bench-probe "$@"
    fi
    work=$(mktemp -d)
    cardbench="$here/tools/cardemu/bench/bench.sh --dir $build/bench"
    trap '$cardbench down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
}
bench_client() {
    cc -O2 -I"$here/deps/pkcs11" -o "$work/p11_client" "$here/bench/p11_client.c" -ldl -pthread
}
