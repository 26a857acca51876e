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
