# Shared by scripts/run and scripts/test: where the dependencies and build trees live.
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KELO_DEPS_DIR=${KELO_DEPS_DIR:-$HOME/.cache/kelo/deps}
jobs=${KELO_JOBS:-$(nproc)}
cmake_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$repo_root" CCACHE_NOHASHDIR=1
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kelo/ccache}
  cmake_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
