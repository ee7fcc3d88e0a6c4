#!/usr/bin/env bash
# Fetches Debian's source packages for the Windows build without touching the system's apt lists: a private
# apt folder holds a deb-src entry for the same archive and suites the machine already uses.
#   tools/windows/sources.sh DEST PACKAGE...
# Each package lands unpacked in DEST/<package>-<upstream version>/ (apt-get source's own layout); a package
# already there is not fetched again. `sources.sh --versions PACKAGE...` prints "package version" lines.
set -euo pipefail

APT_DIR="${QUILLAN_WIN_CACHE:-$HOME/.cache/quillan-windows}/apt"

private_apt() {
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/archives/partial" "$APT_DIR/sources.list.d"
  local list="$APT_DIR/sources.list.d/deb-src.sources"
  if [ ! -s "$list" ]; then
    # Same archives as the machine's deb entries, as deb-src.
    local found=0
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$list"
      echo >>"$list"
      found=1
    done
    if [ -e /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >"$APT_DIR/sources.list" || true
      [ -s "$APT_DIR/sources.list" ] && found=1
    fi
    [ "$found" = 1 ] || { echo "No hay fuentes de apt configuradas en /etc/apt" >&2; exit 1; }
  fi
  touch "$APT_DIR/sources.list"
  APT_OPTS=(-o "Dir::Etc::sourcelist=$APT_DIR/sources.list" -o "Dir::Etc::sourceparts=$APT_DIR/sources.list.d"
    -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache::archives=$APT_DIR/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  # Lists are refreshed once a day at most.
  if [ -z "$(find "$APT_DIR/lists" -name '*Sources*' -mtime -1 -print -quit 2>/dev/null)" ]; then
    apt-get "${APT_OPTS[@]}" update -q >/dev/null
  fi
}

source_version() { # package -> version apt would fetch
  apt-cache "${APT_OPTS[@]}" showsrc "$1" | awk '/^Version:/ {print $2; exit}'
}

private_apt
if [ "${1:-}" = "--versions" ]; then
  shift
  for p in "$@"; do echo "$p $(source_version "$p")"; done
  exit 0
fi

dest="$1"
shift
mkdir -p "$dest"
cd "$dest"
for p in "$@"; do
  v="$(source_version "$p")"
  [ -n "$v" ] || { echo "Paquete fuente no encontrado: $p" >&2; exit 1; }
  upstream="${v#*:}"
  upstream="${upstream%-*}"
  if [ -d "$p-$upstream" ]; then continue; fi
  if ! apt-get "${APT_OPTS[@]}" source -q "$p=$v" >/dev/null 2>"$dest/$p.log"; then
    # The registry lacks some packages' Debian part (debian.tar.xz): the upstream tarball alone then,
    # without Debian's patches.
    apt-get "${APT_OPTS[@]}" source -q --tar-only "$p=$v" >/dev/null 2>>"$dest/$p.log" ||
      { cat "$dest/$p.log" >&2; echo "No se pudo obtener el paquete fuente $p $v" >&2; exit 1; }
    orig="$(ls "${p}_${upstream}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)"
    [ -n "$orig" ] || { echo "Falta el archivo fuente de $p $v" >&2; exit 1; }
    mkdir -p "$p-$upstream.tmp"
    tar -xf "$orig" -C "$p-$upstream.tmp" --strip-components=1
    mv "$p-$upstream.tmp" "$p-$upstream"
    echo "$p $v: sin la parte de Debian en el registro; se usa el archivo fuente original" >&2
  fi
  rm -f "$dest/$p.log"
  [ -d "$p-$upstream" ] || { echo "apt-get source no dejó $p-$upstream" >&2; exit 1; }
done
