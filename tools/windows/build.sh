#!/usr/bin/env bash
# The Windows build, made on Debian: the dependencies cross-built once into a cached prefix outside the
# repository, then the project with the MinGW-w64 toolchain file, then the zip and the installer.
#   tools/windows/build.sh            (called by ./dev windows)
# QUILLAN_WIN_CACHE moves the cache (default ~/.cache/quillan-windows); JOBS sets the parallel jobs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export QUILLAN_WIN_CACHE="${QUILLAN_WIN_CACHE:-$HOME/.cache/quillan-windows}"
export JOBS="${JOBS:-$(nproc)}"
cache="$QUILLAN_WIN_CACHE"
prefix="$cache/prefix"
export QUILLAN_WIN_PREFIX="$prefix"

start=$(date +%s)
"$here/build-deps.sh"
"$here/build-qt.sh"
deps_done=$(date +%s)

build="$root/build/windows/build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQUILLAN_WIN_PREFIX="$prefix" \
  -DQUILLAN_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$JOBS" --target cfdi-quillan-pro quillan
built=$(date +%s)

version="$(sed -n 's/^project(CfdiQuillanPro VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
"$here/package.sh" "$build" "$prefix" "$root/build/windows" "$version"
end=$(date +%s)
echo "Dependencias: $((deps_done - start)) s; programa: $((built - deps_done)) s; paquete: $((end - built)) s"
ls -l "$root/build/windows/"*.zip "$root/build/windows/"*-setup.exe
