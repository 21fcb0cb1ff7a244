# Sourced by the benchmarks that time the module beside SoftHSM2 (list-bench.sh,
# contents-bench.sh), with $here the source tree.
#   bench_needs NAME TOOL... : stops with a line naming the missing tool or SoftHSM2's module.
#   bench_module MODULE      : sets build (BENCH_BUILD_DIR, else build-bench/), module (MODULE
#                              when set, else that tree's release module, built with the card
#                              bench), cardbench, softhsm and a fresh work folder, removed at exit.
softhsm=/usr/lib/softhsm/libsofthsm2.so
bench_needs() {
    local name=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" > /dev/null || { echo "$name: $tool missing (apt install opensc softhsm2 openssl gcc)" >&2; exit 1; }
    done
    [ -f "$softhsm" ] || { echo "$name: $softhsm missing (apt install softhsm2)" >&2; exit 1; }
}
bench_module() {
    build=${BENCH_BUILD_DIR:-$here/build-bench}
    module=${1:-$build/lib/libdunvalep11.so}
    if [ -z "${1:-}" ]; then
        cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
        cmake --build "$build" --target dunvalep11 dunvale-cardemu dunvale-bench-probe
    fi
    work=$(mktemp -d)
    cardbench="$here/tools/cardemu/bench/bench.sh --dir $build/bench"
    trap '$cardbench down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
}
