#!/usr/bin/env bash
# Builds the Windows installer and the portable .zip of Quorvel (cpack in build-windows) and tests
# them under Wine, as root on Debian 12 with no display: in a fresh Wine prefix of its own (under
# /tmp, removed afterwards; kept when a check fails) and on a private Xvfb display.
#
#   - the program: imports only system DLLs; carries its icon, its version and one manifest
#   - a silent install (/S) into Program Files\Quorvel: the files of the .zip plus the
#     uninstaller, the Start-menu entry, the uninstall entry under Apps
#   - the Start-menu entry: starts the program in %USERPROFILE% (read from the .lnk, and seen as
#     the working folder of the program Wine starts through it), which maps its "Quorvel" window
#     and ends when the window is closed
#   - the time from starting the installed program to its mapped window
#     (scripts/windows/measure-start.sh)
#   - a silent uninstall leaves nothing behind: no file, folder, Start-menu entry or registry key
#   - an install with /D= into a folder with blanks and non-ASCII characters, whose program maps
#     its window when started from another folder, and its uninstall
#   - the .zip unpacked into such a folder: its program maps its window
#
# Prints the installer's and the .zip's size, the DLLs the program imports and the median time to
# a mapped window. Stops at the first failed check, naming the step, with a non-zero status.
# Extra arguments go to cmake's configure step of build-windows (scripts/windows/build.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
root=$PWD
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
wine32=/usr/bin/wine  # the NSIS installer and uninstaller are 32-bit programs; $wine64 the rest

current_step="start"
step() { current_step=$1; echo "== $1"; }
fail() { echo "windows/test-installer: FAILED in step '$current_step': $*" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-installer-test.XXXXXX)
export WINEPREFIX=$work/prefix
use_wine
# use_wine keeps the Start-menu entry out of the home folder's desktop menus; XDG_* keep
# anything else of that kind inside $work.
export XDG_DATA_HOME=$work/xdg-data XDG_CONFIG_HOME=$work/xdg-config
passed=0
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ $passed -eq 1 ]; then rm -rf "$work"; else echo "windows/test-installer: kept $work" >&2; fi
}
at_exit cleanup

# --- build ---------------------------------------------------------------------------------
step "build the program"
WINEPREFIX=$root/build-windows/wineprefix JOBS=$jobs \
  bash scripts/windows/build.sh -DQUORVEL_BUILD_APP=ON "$@" >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "scripts/windows/build.sh failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
[ -n "$version" ] || fail "no project version in build-windows/CMakeCache.txt"

step "build the installer and the .zip (cpack)"
installer=$root/build-windows/packages/quorvel-$version-win64.exe
zip=$root/build-windows/packages/quorvel-$version-win64.zip
rm -f "$installer" "$zip"
cpack_log=$(cd build-windows && cpack 2>&1) || { echo "$cpack_log" >&2; fail "cpack failed"; }
[ -f "$installer" ] || { echo "$cpack_log" >&2; fail "no $installer"; }
[ -f "$zip" ] || { echo "$cpack_log" >&2; fail "no $zip"; }

# --- the program in the .zip: its imports and resources ----------------------------------------
step "unpack the .zip"
zip_parent="$work/portable Ñandú 照片"
mkdir -p "$zip_parent"
(cd "$zip_parent" && cmake -E tar xf "$zip") || fail "the .zip does not unpack"
tops=$(ls -A "$zip_parent")
[ "$tops" = "quorvel-$version-win64" ] || fail "the .zip holds '$tops', not one folder quorvel-$version-win64"
zip_root=$zip_parent/quorvel-$version-win64
exe=$zip_root/bin/quorvel.exe

step "the program imports only system DLLs"
# DLLs that every Windows since 7 carries in System32.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll gdi32.dll
  imm32.dll iphlpapi.dll kernel32.dll msvcrt.dll netapi32.dll ntdll.dll oleacc.dll ole32.dll
  oleaut32.dll
  psapi.dll rpcrt4.dll secur32.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll
  version.dll winmm.dll winspool.drv ws2_32.dll "
system_dlls=$(tr -s ' \n' '  ' <<<"$system_dlls")
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
[ ${#dlls[@]} -gt 0 ] || fail "objdump lists no imported DLL"
for dll in "${dlls[@]}"; do
  lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
  [[ "$system_dlls" == *" $lower "* ]] ||
    fail "quorvel.exe imports $dll, which is not a system DLL (imports: ${dlls[*]})"
done

step "the program carries its icon, its version and one manifest"
icons=$(wrestool -l --type=group_icon "$exe")
[ "$(echo "$icons" | grep -c .)" -eq 1 ] || fail "not exactly one icon: $icons"
wrestool -x --type=group_icon "$exe" -o "$work/exe.ico" || fail "the icon does not extract"
ico=$root/build-windows/app/quorvel.ico
[ "$(icotool -l "$work/exe.ico")" = "$(icotool -l "$ico")" ] &&
  cmp -s -n "$(stat -c %s "$ico")" "$work/exe.ico" "$ico" ||
  fail "the program's icon is not app/quorvel.ico: $(icotool -l "$work/exe.ico")"
manifests=$(wrestool -l --type=24 "$exe")
[ "$(echo "$manifests" | grep -c .)" -eq 1 ] || fail "not exactly one manifest: $manifests"
manifest=$(wrestool -x --raw --type=24 "$exe")
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$(echo "$manifest" | tr -s ' \n' ' ')" ||
  fail "the manifest asks for no common controls 6"
grep -q '<ws2:longPathAware>true</ws2:longPathAware>' <<<"$manifest" &&
  grep -q 'xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings"' <<<"$manifest" ||
  fail "the manifest does not declare the program long-path aware"
versioninfo=$(wrestool -x --raw --type=16 "$exe" | iconv -c -f UTF-16LE -t UTF-8 | tr -d '\0')
for field in FileVersion ProductVersion; do
  [[ "$versioninfo" == *"$field$version"* ]] || fail "the version information lacks $field $version"
done

installer_size=$(stat -c %s "$installer")
zip_size=$(stat -c %s "$zip")
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
echo "installer: $(basename "$installer"), $(mb "$installer_size") ($installer_size bytes)"
echo "zip:       $(basename "$zip"), $(mb "$zip_size") ($zip_size bytes)"
echo "DLLs quorvel.exe imports: ${dlls[*]}"

# --- a fresh prefix, a private display -----------------------------------------------------
step "a fresh Wine prefix and a private display"
unset DISPLAY
start_private_xvfb 180 || fail "no X display"
"$wine64" wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot could not make $WINEPREFIX"
wineserver -w
drive_c=$WINEPREFIX/drive_c
[ -d "$drive_c/windows/system32" ] || fail "wineboot made no prefix in $WINEPREFIX"

# win_echo TEXT: TEXT with the environment strings of a Windows program expanded.
win_echo() { "$wine64" cmd /c echo "$1" </dev/null 2>/dev/null | tr -d '\r'; }
unix_path() { realpath -m "$(winepath -u "$1" 2>/dev/null)"; }  # dosdevices/c: resolved
profile_win=$(win_echo '%USERPROFILE%')
profile=$(unix_path "$profile_win")
[ -d "$profile" ] || fail "no profile folder for $profile_win"
start_menu=$(unix_path "$(win_echo '%ProgramData%')\\Microsoft\\Windows\\Start Menu\\Programs")

# window_pid: waits up to 30 s for a mapped window titled Quorvel; prints the id of the process
# that shows it, which a program started through the shell does not tell otherwise.
window_pid() {
  local id pid
  id=$(wait_for_window Quorvel 30) || fail "no window (the reason is above)"
  pid=$(xprop -id "$id" _NET_WM_PID | sed -n 's/.* = \([0-9]*\)$/\1/p')
  [ -n "$pid" ] || fail "the window names no process (_NET_WM_PID)"
  echo "$pid"
}
# close_window PID: closes the window as Windows does (WM_CLOSE); the process, which need not be
# a child of this shell, must end in 20 s, and its window go.
close_window() {
  local _
  "$wine64" taskkill /im quorvel.exe </dev/null >/dev/null 2>&1 || fail "taskkill found no quorvel.exe"
  for _ in $(seq 200); do
    if [ ! -e "/proc/$1" ] && ! window_id Quorvel >/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "the program did not end within 20 s of closing its window"
}
# start_direct WINDOWS_EXE FOLDER: starts the program from FOLDER, checks that its window maps,
# that it runs in FOLDER and that it ends, with status 0, when the window is closed.
start_direct() {
  local job pid
  (cd "$2" && exec "$wine64" "$1" </dev/null >"$work/direct.out" 2>&1) &
  job=$!
  pid=$(window_pid)
  [ "$(readlink "/proc/$pid/cwd")" = "$(realpath "$2")" ] ||
    fail "the program runs in $(readlink "/proc/$pid/cwd"), not in the folder it was started from"
  close_window "$pid"
  wait "$job" || fail "the program ended with status $?"
}

# reg_export KEY: the key's values as .reg text, from the 32-bit view (where a 32-bit installer
# writes) or the 64-bit one; nothing when neither has the key.
reg_export() {
  local view
  for view in 32 64; do
    rm -f "$drive_c/key.reg"
    if "$wine64" reg export "$1" 'C:\key.reg' /reg:$view /y </dev/null >/dev/null 2>&1; then
      iconv -f UTF-16 -t UTF-8 "$drive_c/key.reg" | tr -d '\r'
      rm -f "$drive_c/key.reg"
      return 0
    fi
  done
}
reg_value() {  # REG_TEXT NAME: a string value, unescaped
  sed -n "s/^\"$2\"=\"\\(.*\\)\"\$/\\1/p" <<<"$1" | sed 's/\\"/"/g; s/\\\\/\\/g'
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel'

# check_install WINDOWS_INSTDIR: the files, the Start-menu entry and the uninstall entry.
check_install() {
  local instdir_win=$1 instdir entry key value name
  instdir=$(unix_path "$instdir_win")
  [ -d "$instdir" ] || fail "no install folder $instdir_win"
  [ "$(ls -A "$instdir" | sort | tr '\n' ' ')" = "Uninstall.exe bin copyright.txt lib " ] ||
    fail "the install folder holds: $(ls -A "$instdir" | tr '\n' ' ')"
  [ "$(ls -A "$instdir/bin")" = quorvel.exe ] || fail "bin holds: $(ls -A "$instdir/bin" | tr '\n' ' ')"
  [ "$(ls -A "$instdir/lib" | sort | tr '\n' ' ')" = "tcl8 tcl8.6 tk8.6 " ] ||
    fail "lib holds: $(ls -A "$instdir/lib" | tr '\n' ' ')"
  [ -f "$instdir/lib/tcl8.6/init.tcl" ] && [ -f "$instdir/lib/tk8.6/tk.tcl" ] &&
    compgen -G "$instdir/lib/tcl8/8.5/msgcat-*.tm" >/dev/null || fail "the Tcl and Tk script libraries are incomplete"
  grep -q $'\r$' "$instdir/copyright.txt" || fail "copyright.txt has no Windows line ends"
  diff -r --exclude=Uninstall.exe "$zip_root" "$instdir" >"$work/diff.txt" ||
    { cat "$work/diff.txt" >&2; fail "the installed files differ from the .zip's"; }
  echo "installed: $(find "$instdir" -type f | wc -l) files in $instdir_win"

  entry="$start_menu/Quorvel/Quorvel.lnk"
  [ -f "$entry" ] || fail "no Start-menu entry Quorvel\\Quorvel.lnk"

  key=$(reg_export "$uninstall_key")
  [ -n "$key" ] || fail "no uninstall entry $uninstall_key"
  for name in DisplayName:Quorvel DisplayVersion:"$version" Publisher:"The Quorvel developers" \
              DisplayIcon:"$instdir_win\\bin\\quorvel.exe" UninstallString:"\"$instdir_win\\Uninstall.exe\""; do
    value=$(reg_value "$key" "${name%%:*}")
    [ "$value" = "${name#*:}" ] || fail "the uninstall entry's ${name%%:*} is '$value', not '${name#*:}'"
  done
}

# lnk_fields FILE: the shortcut's fields as NAME=VALUE lines, read from the file itself:
# target, workdir, args, icon, icon_index.
lnk_fields() { python3 scripts/windows/shell-link-fields.py "$1"; }
lnk_field() { sed -n "s/^$2=//p" <<<"$1"; }

# check_removed WINDOWS_INSTDIR: after an uninstall, nothing of Quorvel is left.
check_removed() {
  local instdir found
  instdir=$(unix_path "$1")
  [ ! -e "$instdir" ] || fail "the install folder is still there: $(find "$instdir" | head -5)"
  found=$(find "$drive_c" -iname '*quorvel*' | head -5)
  [ -z "$found" ] || fail "left behind: $found"
  [ -z "$(reg_export "$uninstall_key")" ] || fail "the uninstall entry is still there"
  [ -z "$(reg_export 'HKLM\Software\The Quorvel developers')" ] ||
    fail "the key Software\\The Quorvel developers is still there"
  found=$(grep -il quorvel "$WINEPREFIX"/*.reg || true)
  [ -z "$found" ] || fail "the registry still names Quorvel: $(grep -i quorvel "$WINEPREFIX"/*.reg | head -5)"
  # The uninstaller runs from a copy of itself in %TEMP%, which it has Windows delete at the
  # next restart; NSIS leaves the copy's empty folder (~nsu*.tmp) there.
  "$wine64" wineboot -r </dev/null >/dev/null 2>&1
  wineserver -w
  found=$(find "$profile/Temp" -mindepth 1 ! \( -type d -name '~nsu*.tmp' -empty \) | head -5)
  [ -z "$found" ] || fail "left in the profile's Temp folder after a restart: $found"
}

# --- the default install --------------------------------------------------------------------
step "silent install into Program Files"
"$wine32" "$installer" /S </dev/null >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; fail "the installer failed"; }
wineserver -w
instdir_win='C:\Program Files\Quorvel'
check_install "$instdir_win"

step "the Start-menu entry starts Quorvel in the profile folder"
lnk=$(lnk_fields "$start_menu/Quorvel/Quorvel.lnk") || fail "the Start-menu entry is no shell link"
echo "$lnk" | sed 's/^/  /'
[ "$(lnk_field "$lnk" target)" = "$instdir_win\\bin\\quorvel.exe" ] || fail "the entry does not start $instdir_win\\bin\\quorvel.exe"
[ "$(lnk_field "$lnk" workdir)" = "%USERPROFILE%" ] ||
  fail "the entry's working folder is '$(lnk_field "$lnk" workdir)', not %USERPROFILE%"
[ "$(lnk_field "$lnk" icon)" = "$instdir_win\\bin\\quorvel.exe" ] && [ "$(lnk_field "$lnk" icon_index)" = 0 ] ||
  fail "the entry's icon is not the program's first icon"
# Started as Explorer starts it: from another folder, through the shell.
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && "$wine32" start "$(win_echo '%ProgramData%')\\Microsoft\\Windows\\Start Menu\\Programs\\Quorvel\\Quorvel.lnk" \
  </dev/null >"$work/start.out" 2>&1) || { cat "$work/start.out" >&2; fail "wine start on the entry failed"; }
pid=$(window_pid)
cwd=$(readlink "/proc/$pid/cwd")
[ "$cwd" = "$profile" ] || fail "the program started from the entry runs in $cwd, not in $profile ($profile_win)"
echo "started from the Start-menu entry: window mapped, working folder $profile_win"
close_window "$pid"
echo "closed: the program ended"

step "install again over the installed one"
# The installer first runs the installed one's uninstaller, then installs.
"$wine32" "$installer" /S </dev/null >"$work/reinstall.out" 2>&1 ||
  { cat "$work/reinstall.out" >&2; fail "the installer failed"; }
wineserver -w
check_install "$instdir_win"

step "time to a mapped window"
wineserver -w
measured=$(bash scripts/windows/measure-start.sh "$instdir_win\\bin\\quorvel.exe" 7) ||
  fail "scripts/windows/measure-start.sh failed"
echo "$measured"

step "silent uninstall"
"$wine32" "$(unix_path "$instdir_win")/Uninstall.exe" /S </dev/null >"$work/uninstall.out" 2>&1 ||
  { cat "$work/uninstall.out" >&2; fail "the uninstaller failed"; }
wineserver -w
check_removed "$instdir_win"
echo "nothing of Quorvel is left"

# --- an install folder with blanks and non-ASCII characters ------------------------------------
step "silent install into a folder with blanks and non-ASCII characters"
other_win='C:\Programme Ñandú 照片\Quorvel'
# /D= must be the last argument and unquoted; Wine would quote an argument with blanks, so the
# command line goes through cmd as a user types it.
cp "$installer" "$work/setup.exe"  # a path without blanks, for cmd
"$wine64" cmd /c "$(winepath -w "$work/setup.exe") /S /D=$other_win" </dev/null >"$work/install2.out" 2>&1 ||
  { cat "$work/install2.out" >&2; fail "the installer failed"; }
wineserver -w
check_install "$other_win"
lnk=$(lnk_fields "$start_menu/Quorvel/Quorvel.lnk") || fail "the Start-menu entry is no shell link"
[ "$(lnk_field "$lnk" workdir)" = "%USERPROFILE%" ] && [ "$(lnk_field "$lnk" icon)" = "$other_win\\bin\\quorvel.exe" ] ||
  fail "the Start-menu entry does not name the program in $other_win"

step "the program in that folder starts from another folder"
mkdir -p "$work/another folder"
start_direct "$other_win\\bin\\quorvel.exe" "$work/another folder"
echo "window mapped, working folder the one it was started from; closed, the program ended"

step "silent uninstall from that folder"
other_parent=$(dirname "$(unix_path "$other_win")")
"$wine32" "$(unix_path "$other_win")/Uninstall.exe" /S </dev/null >"$work/uninstall2.out" 2>&1 ||
  { cat "$work/uninstall2.out" >&2; fail "the uninstaller failed"; }
wineserver -w
check_removed "$other_win"
# The folder above the install folder is the user's choice; it stays, empty.
[ -z "$(ls -A "$other_parent")" ] || fail "left in $other_parent: $(ls -A "$other_parent")"
echo "nothing of Quorvel is left"

# --- the portable .zip ----------------------------------------------------------------------
step "the program of the .zip starts"
mkdir -p "$work/zip run"
start_direct "$(winepath -w "$exe")" "$work/zip run"
echo "window mapped from $(winepath -w "$exe"); closed, the program ended"

current_step="done"
passed=1
median=$(sed -n 's/^start-to-window median: \([0-9]*\) ms.*/\1/p' <<<"$measured")
echo "windows/test-installer: all checks passed in $SECONDS s"
echo "  installer $(mb "$installer_size"), zip $(mb "$zip_size"), imports ${dlls[*]},"
echo "  start to mapped window (median of 7, installed program under Wine): $median ms"
