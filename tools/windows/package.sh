#!/usr/bin/env bash
# Packages the Windows build: the two programs, every DLL they load that is not part of Windows, Qt's
# plugins, the CA bundle and the legal documents, as a zip and as an NSIS installer.
#   tools/windows/package.sh BUILD_DIR PREFIX OUT_DIR VERSION
set -euo pipefail
build="$1" prefix="$2" out="$3" version="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
name="CFDI_Quillan_PRO-$version-win64"
stage="$out/stage/CFDI Quillan PRO"
objdump=x86_64-w64-mingw32-objdump

# Where a DLL a program names may come from; anything not found here is Windows' own.
search=("$prefix/bin" "$prefix/lib")
for d in /usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib; do
  [ -d "$d" ] && search+=("$d")
done

find_dll() { # name -> path or nothing (case-insensitive, as Windows looks them up)
  local d hit
  for d in "${search[@]}"; do
    hit="$(find "$d" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)"
    if [ -n "$hit" ]; then
      echo "$hit"
      return 0
    fi
  done
  return 0
}

declare -A seen=()
copy_deps() { # binary: copies the DLLs it imports, and theirs, beside the programs
  local dll path
  while read -r dll; do
    [ -n "${seen[${dll,,}]:-}" ] && continue
    seen[${dll,,}]=1
    path="$(find_dll "$dll")"
    [ -n "$path" ] || continue
    cp "$path" "$stage/"
    # Debian's MinGW runtime DLLs keep their symbols (libstdc++ is 24 MB with them, 2 MB without).
    x86_64-w64-mingw32-strip --strip-unneeded "$stage/$(basename "$path")"
    copy_deps "$path"
  done < <("$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p')
}

rm -rf "$out/stage"
mkdir -p "$stage"
cp "$build/cfdi-quillan-pro.exe" "$build/quillan.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/cfdi-quillan-pro.exe" "$stage/quillan.exe"  # symbols only; no debug info is shipped
qt_plugins="$prefix/plugins"
for p in platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll \
  imageformats/qico.dll imageformats/qjpeg.dll imageformats/qgif.dll tls/qschannelbackend.dll \
  tls/qcertonlybackend.dll; do
  if [ -f "$qt_plugins/$p" ]; then
    mkdir -p "$stage/$(dirname "$p")"
    cp "$qt_plugins/$p" "$stage/$p"
  fi
done
[ -f "$stage/platforms/qwindows.dll" ] || { echo "Falta el plugin platforms/qwindows.dll en $qt_plugins" >&2; exit 1; }
# Plugins sit in folders of their own beside the program (Qt looks there first); qt.conf keeps Qt from
# looking in the build machine's prefix compiled into QtCore.
printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$stage/qt.conf"
for f in "$stage"/*.exe "$stage"/*/*.dll; do copy_deps "$f"; done
mkdir -p "$stage/assets" "$stage/legal" "$stage/translations"
cp /etc/ssl/certs/ca-certificates.crt "$stage/assets/ca-certificates.crt"
cp "$root"/legal/*.html "$stage/legal/"
for qm in /usr/share/qt6/translations/qtbase_es.qm; do [ -f "$qm" ] && cp "$qm" "$stage/translations/"; done

rm -f "$out/$name.zip"
(cd "$out/stage" && zip -qr -X "$out/$name.zip" "CFDI Quillan PRO")
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out/$name-setup.exe" "$here/installer.nsi"
echo "$out/$name.zip"
echo "$out/$name-setup.exe"
