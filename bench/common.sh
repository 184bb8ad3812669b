# Shared by the benchmark scripts: the source tree, the build folder (the
# environment's KUVRA_BUILD, else build/ in the tree, configured for Release
# when it does not exist yet) and building the targets a script needs.
bench_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)
build=${KUVRA_BUILD:-$repo/build}
schema=$repo/datamodule/schema.sql

build_targets() {
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
    fi
    cmake --build "$build" -j"$(nproc)" --target "$@" >&2
}

# A private scratch folder, removed when the script ends.
make_scratch() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/kuvra-bench-XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
}
