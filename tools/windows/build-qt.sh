#!/usr/bin/env bash
# Cross-compiles Qt's base module (Debian's qt6-base source package) for 64-bit Windows with MinGW-w64 and
# installs it into the shared Windows prefix:
#   tools/windows/build-qt.sh            (JOBS=N to choose the number of compile jobs; default: nproc)
# Cache root: $QUILLAN_WIN_CACHE (default ~/.cache/quillan-windows); sources in $CACHE/src, build folder
# $CACHE/build/qt6-base, prefix $CACHE/prefix. A stamp $CACHE/prefix/stamps/qt6-base-<version> marks a
# finished install: with it in place the script does nothing. An interrupted build resumes where it stopped.
# Moc, rcc and uic come from the build machine's Qt of the same version (qt6-base-dev-tools in /usr).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
CACHE="${QUILLAN_WIN_CACHE:-$HOME/.cache/quillan-windows}"
PREFIX="$CACHE/prefix"
BUILD="$CACHE/build/qt6-base"
JOBS="${JOBS:-$(nproc)}"

version="$("$HERE/sources.sh" --versions qt6-base | awk '{print $2}')"
[ -n "$version" ] || { echo "No se encontró la versión del paquete fuente qt6-base" >&2; exit 1; }
stamp="$PREFIX/stamps/qt6-base-$version"
if [ -e "$stamp" ]; then
  exit 0
fi

upstream="${version#*:}"
upstream="${upstream%-*}"
host_version="$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)"
host_upstream="${host_version#*:}"
host_upstream="${host_upstream%%+*}"
if [ "${upstream%%+*}" != "$host_upstream" ]; then
  echo "Qt del sistema ($host_version) y qt6-base $version difieren: moc/rcc/uic deben ser de la misma versión" >&2
  exit 1
fi

"$HERE/sources.sh" "$CACHE/src" qt6-base
SRC="$CACHE/src/qt6-base-$upstream"

start=$(date +%s)
mkdir -p "$BUILD" "$PREFIX/stamps"
echo "Qt $version para Windows: configurando en $BUILD" >&2
# Every switch:
#   toolchain file + QUILLAN_WIN_PREFIX: MinGW-w64 (POSIX threads), libraries looked for in the prefix only.
#   QT_HOST_PATH(_CMAKE_DIR): the build machine's Qt, whose moc/rcc/uic/syncqt run during the build.
#   QT_QMAKE_TARGET_MKSPEC win32-g++: the target platform Qt records for itself (what `configure -xplatform` sets).
#   BUILD_SHARED_LIBS, Release: DLLs, optimised, no debug libraries.
#   QT_BUILD_TESTS/EXAMPLES OFF: only the libraries, plugins and their CMake files.
#   system_* OFF: Qt's bundled zlib, libpng, libjpeg, pcre2, harfbuzz, freetype and double-conversion, so the
#     DLLs depend on nothing but Windows (and the MinGW runtime); whatever else lands in the prefix is ignored.
#   freetype ON: the offscreen platform plugin draws text with FreeType on Windows.
#   pkg_config OFF: no .pc files from the prefix can pull in other libraries.
#   openssl OFF, schannel ON: TLS through Windows' own Schannel (the qschannelbackend plugin).
#   zstd, icu OFF: no such libraries for the target; Windows provides collation and the rest.
#   sql, dbus, vulkan OFF: modules and APIs the application does not use.
#   INPUT_opengl dynamic: Qt's default on Windows: QtOpenGL/QtOpenGLWidgets are built (the charts need them)
#     and opengl32.dll is loaded only when something asks for OpenGL; widgets and QPainter never do.
#   androiddeployqt OFF: Debian's patch would otherwise build that tool for Windows too.
#   tabletevent OFF: Debian's source leaves out the Wintab header (its licence forbids changes) that the
#     windows platform plugin's tablet support includes; pens still work as the mouse.
#   (direct2d stays on, though only qwindows is used: without it Qt 6.4's Gui leaves out the DirectWrite
#   font engine that PrintSupport links against.)
cmake -S "$SRC" -B "$BUILD" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-w64-x86_64.cmake" \
  -DQUILLAN_WIN_PREFIX="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
  -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_BUILD_TYPE=Release \
  -DQT_BUILD_TESTS=OFF \
  -DQT_BUILD_EXAMPLES=OFF \
  -DFEATURE_system_zlib=OFF \
  -DFEATURE_system_png=OFF \
  -DFEATURE_system_jpeg=OFF \
  -DFEATURE_system_pcre2=OFF \
  -DFEATURE_system_harfbuzz=OFF \
  -DFEATURE_system_freetype=OFF \
  -DFEATURE_system_doubleconversion=OFF \
  -DFEATURE_freetype=ON \
  -DFEATURE_pkg_config=OFF \
  -DFEATURE_openssl=OFF \
  -DFEATURE_schannel=ON \
  -DFEATURE_zstd=OFF \
  -DFEATURE_icu=OFF \
  -DFEATURE_sql=OFF \
  -DFEATURE_dbus=OFF \
  -DFEATURE_vulkan=OFF \
  -DINPUT_opengl=dynamic \
  -DFEATURE_androiddeployqt=OFF \
  -DFEATURE_tabletevent=OFF \
  -DFEATURE_direct2d=ON \
  >"$BUILD/configure.log" 2>&1 || { tail -40 "$BUILD/configure.log" >&2; echo "Falló la configuración de Qt" >&2; exit 1; }

echo "Qt: compilando con $JOBS procesos (registro en $BUILD/build.log)" >&2
cmake --build "$BUILD" --parallel "$JOBS" >"$BUILD/build.log" 2>&1 ||
  { grep -m5 -B2 -A8 'error:\|FAILED:' "$BUILD/build.log" >&2 || tail -40 "$BUILD/build.log" >&2
    echo "Falló la compilación de Qt" >&2; exit 1; }
# --strip: the DLLs and plugins lose their symbol tables (a quarter of their size); exports stay.
cmake --install "$BUILD" --strip >"$BUILD/install.log" 2>&1 ||
  { tail -40 "$BUILD/install.log" >&2; echo "Falló la instalación de Qt" >&2; exit 1; }

# What must be there for the application and its package.
for f in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll bin/Qt6PrintSupport.dll \
  plugins/platforms/qwindows.dll plugins/platforms/qoffscreen.dll plugins/tls/qschannelbackend.dll \
  lib/cmake/Qt6/Qt6Config.cmake; do
  [ -e "$PREFIX/$f" ] || { echo "Falta $PREFIX/$f tras instalar Qt" >&2; exit 1; }
done
touch "$stamp"
echo "Qt $version instalado en $PREFIX en $(($(date +%s) - start)) s" >&2
