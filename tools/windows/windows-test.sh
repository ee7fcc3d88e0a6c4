#!/usr/bin/env bash
# Tries the Windows package under Wine, in a Wine prefix of its own made afresh, as a user would:
# the command-line program prepares its data folder, adds an RFC with a test e.firma, imports CFDI,
# writes a report and a PDF (read back here), and the window program runs its self-test. The package is
# unpacked into a folder whose name has accents and spaces, and so are the documents it reads.
#   tools/windows/windows-test.sh PACKAGE_ZIP DEMO_SETUP_PROGRAM WORK_DIR
set -euo pipefail
zip="$1" demo_setup="$2" work="$3"

wine_bin=/usr/lib/wine/wine64
[ -x "$wine_bin" ] || wine_bin="$(command -v wine64 || command -v wine)"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# Wine passes a Unix variable named WINE<name> to the program as <name> (it drops QT_* of its own); the
# offscreen platform on Windows draws letters only from a font folder it is told of.
export WINEQT_QPA_PLATFORM=offscreen WINEQT_QPA_FONTDIR="Z:${QUILLAN_WINE_FONTS:-/usr/share/fonts/truetype/dejavu}"
# The data folder must be the one Wine gives its user, not one a Linux test set for itself.
unset LOCALAPPDATA APPDATA
rm -rf "$work"
mkdir -p "$work"

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FALLA: $*" >&2; exit 1; }

step "Prefijo de Wine nuevo en $WINEPREFIX"
"$wine_bin" wineboot --init >/dev/null 2>&1 || true
wineserver_bin="$(dirname "$wine_bin")/wineserver"
[ -x "$wineserver_bin" ] || wineserver_bin="$(command -v wineserver || true)"
[ -n "$wineserver_bin" ] && "$wineserver_bin" -w
drive_c="$WINEPREFIX/drive_c"
[ -d "$drive_c" ] || fail "Wine no creó drive_c"

to_win() { # Linux path under drive_c -> Windows path
  local rel="${1#"$drive_c"/}"
  printf 'C:\\%s' "${rel//\//\\}"
}

programs="$drive_c/Programas de prueba/Quillán PRO"
step "Paquete desempacado en $(to_win "$programs")"
mkdir -p "$programs"
unzip -q "$zip" -d "$work/unzip"
cp -r "$work/unzip/CFDI Quillan PRO/." "$programs/"
quillan() { (cd "$programs" && "$wine_bin" "$programs/quillan.exe" "$@"); }

docs="$drive_c/Datos de prueba/Año fiscal ñandú"
step "e.firma y CFDI de prueba en $(to_win "$docs")"
mkdir -p "$docs"
declare -A demo=()
while IFS='=' read -r k v; do demo[$k]="$v"; done < <("$demo_setup" "$docs/demo")
rfc="${demo[rfc]}"
cer_win="$(to_win "${demo[cer]}")"
key_win="$(to_win "${demo[key]}")"
xml_count="$(find "$docs/demo/sat-data" -name '*.xml' | wc -l)"
[ "$xml_count" -gt 0 ] || fail "no se generaron CFDI"

step "quillan.exe init"
init_out="$(quillan init | tr -d '\r')"
echo "$init_out"
user_local="$(find "$drive_c/users" -maxdepth 3 -type d -path '*/AppData/Local' | grep -v '/Public/' | head -1)"
[ -n "$user_local" ] || fail "no hay carpeta AppData/Local del usuario de Wine"
data_folder="$user_local/CFDI_Quillan_PRO/data"
[ -f "$data_folder/cfdi_local.sqlite3" ] || fail "la base de datos no quedó bajo LOCALAPPDATA ($(to_win "$user_local"))"
echo "Carpeta de datos: $(to_win "$data_folder")"

step "quillan.exe rfc add (contraseña por la entrada estándar)"
printf '%s\n' "${demo[passphrase]}" | quillan rfc add --rfc "$rfc" --name "${demo[name]}" --cer "$cer_win" --key "$key_win" | tr -d '\r'
quillan rfc list | tr -d '\r' | grep -q "$rfc" || fail "el RFC no aparece en rfc list"
# DPAPI seals the secrets: the sealing service of other systems (a key file of its own) must not appear.
if [ -n "$(find "$drive_c/users" -name 'sealing.key' -print -quit)" ]; then fail "se usó la llave de sellado de Linux en vez de DPAPI"; fi
echo "Secretos sellados con DPAPI (no hay sealing.key en el prefijo)"

step "quillan.exe import-folder ($xml_count CFDI)"
quillan import-folder --rfc "$rfc" "$(to_win "$docs/demo/sat-data")" | tr -d '\r' >"$work/import.json"
python3 - "$work/import.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print({k: v for k, v in d.items() if k != "messages"})
print("\n".join(m for m in d["messages"] if not m.startswith("OK ")))
PY
archived="$(find "$data_folder/xml" -name '*.xml' | wc -l)"
echo "XML en el almacén: $archived"
[ "$archived" -eq "$xml_count" ] || fail "se esperaban $xml_count XML en el almacén, hay $archived"

from="$(date -d '-13 months' +%Y-%m-01)"
to="$(date +%Y-%m-%d)"
out="$docs/salidas"
mkdir -p "$out"
step "quillan.exe report xmlsat_general (XLSX y CSV)"
quillan report xmlsat_general --rfc "$rfc" --from "$from" --to "$to" --format xlsx --out "$(to_win "$out/general.xlsx")" | tr -d '\r'
quillan report xmlsat_general --rfc "$rfc" --from "$from" --to "$to" --format csv --out "$(to_win "$out/general.csv")" | tr -d '\r'
rows="$(($(wc -l <"$out/general.csv") - 1))"
echo "CSV: $rows filas"
[ "$rows" -ge "$xml_count" ] || fail "el CSV tiene $rows filas para $xml_count CFDI"
python3 - "$out/general.xlsx" "$xml_count" <<'PY'
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
sheet = z.read("xl/worksheets/sheet1.xml").decode()
rows = len(re.findall(r"<row ", sheet)) - 1
print(f"XLSX: {rows} filas")
sys.exit(0 if rows >= int(sys.argv[2]) else 1)
PY

step "quillan.exe pdf"
uuid="$(find "$data_folder/xml" -name '*.xml' -printf '%f\n' -quit | sed -E 's/.*([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}).*/\1/')"
quillan pdf --rfc "$rfc" --uuid "$uuid" --out "$(to_win "$out/cfdi.pdf")" | tr -d '\r'
pdftotext "$out/cfdi.pdf" - | tr 'a-f' 'A-F' | grep -q "${uuid^^}" || fail "el PDF no muestra el UUID $uuid"
echo "PDF de $(pdfinfo "$out/cfdi.pdf" | awk '/^Pages:/ {print $2}') página(s) con el UUID $uuid"

step "cfdi-quillan-pro.exe --autoprueba"
report="$docs/autoprueba.txt"
set +e
(cd "$programs" && "$wine_bin" "$programs/cfdi-quillan-pro.exe" --autoprueba "$(to_win "$report")")
rc=$?
set -e
[ -f "$report" ] || fail "el autoprueba no escribió su reporte (código $rc)"
cat "$report"
[ "$rc" -eq 0 ] || fail "el autoprueba terminó con código $rc"
[ "$(grep -c '^OK    ' "$report")" -eq 10 ] || fail "el autoprueba no dio diez líneas OK"

step "Instalador (silencioso, por usuario)"
setup="${zip%.zip}-setup.exe"
if [ -f "$setup" ]; then
  "$wine_bin" "$setup" /S
  [ -n "$wineserver_bin" ] && "$wineserver_bin" -w
  installed="$user_local/Programs/CFDI Quillan PRO"
  [ -f "$installed/cfdi-quillan-pro.exe" ] && [ -f "$installed/Desinstalar.exe" ] ||
    fail "el instalador no dejó el programa en $(to_win "$installed")"
  [ -n "$(find "$drive_c/users" -name 'CFDI Quillan PRO.lnk' -print -quit)" ] || fail "no hay entrada en el menú Inicio"
  echo "Instalado en $(to_win "$installed"), con desinstalador y entrada en el menú Inicio"
  # _?= runs the uninstaller in place (otherwise it copies itself away and returns at once).
  "$wine_bin" "$installed/Desinstalar.exe" /S "_?=$(to_win "$installed")"
  [ -n "$wineserver_bin" ] && "$wineserver_bin" -w
  [ ! -e "$installed/cfdi-quillan-pro.exe" ] || fail "el desinstalador dejó el programa"
  [ -f "$data_folder/cfdi_local.sqlite3" ] || fail "el desinstalador borró los datos del usuario"
  echo "Desinstalado: el programa se fue, los datos del usuario quedan"
fi

step "Todo pasó"
