#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures one build tree with Ninja and builds it. The
# configure step runs every time, so -D options given to an existing tree take effect. ccache
# compiles when it is installed and CMAKE_CXX_COMPILER_LAUNCHER is not set already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
