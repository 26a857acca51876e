# Sourced by the build scripts (from the repository root): one compiler
# cache for every build directory, and one way to configure them.
export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/lumora-ccache}"

# lm_configure DIR [cmake options...]
lm_configure() {
    lm_dir="$1"
    shift
    cmake -S . -B "$lm_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
}

# lm_seed_test TARGET: builds a test program into $LM_BUILD_DIR (default
# build, configured first if need be; LM_JOBS limits the jobs) for a script
# that runs its seeds, and makes a temporary directory removed on exit.
lm_seed_test() {
    lm_test_dir="${LM_BUILD_DIR:-build}"
    [ -f "$lm_test_dir/CMakeCache.txt" ] || lm_configure "$lm_test_dir" >/dev/null
    cmake --build "$lm_test_dir" --target "$1" --parallel "${LM_JOBS:-3}"
    lm_test_tmp=$(mktemp -d)
    trap 'rm -rf "$lm_test_tmp"' EXIT
}

# lm_run_seeds [NAME=VALUE...] PROGRAM ARGS...: runs a test program of that
# build offscreen, in the temporary directory, with the variables given.
lm_run_seeds() {
    env QT_QPA_PLATFORM=offscreen TMPDIR="$lm_test_tmp" QT_LOGGING_RULES='*.debug=false' "$@"
}
