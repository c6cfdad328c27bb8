#!/usr/bin/env bash
# CI for the Windows program: cross-builds quenvar.exe and the unit tests with
# mingw-w64, checks the program's imports and resources, runs the unit tests
# under Wine, then runs the program under Wine on an X server (Xvfb) against
# the Linux build: conversions, error cases, the preview and the message
# boxes, with a private Japanese locale and font, and the boxes and their
# texts again under an English locale.
#
# Everything it makes stays in build-windows*/ and in one temporary folder
# (the Wine prefix, the locale, the runs), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() {
  echo "---- $1 (at $(($(date +%s) - started)) s)"
}

phase "packages"
scripts/install-deps.sh
scripts/install-packages.sh wine wine64 xvfb imagemagick fonts-ipafont-gothic locales python3

session=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if mountpoint -q "$session/full"; then
    umount "$session/full" || true
  fi
  if [[ -d "$session/prefix" ]]; then
    WINEPREFIX="$session/prefix" wineserver -k 2>/dev/null || true
  fi
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$session"
}
trap cleanup EXIT

phase "Xvfb, the Japanese and English locales, and a Wine prefix made while the builds run"
mkdir -p "$session/locale"
localedef -i ja_JP -f UTF-8 "$session/locale/ja_JP.UTF-8"
localedef -i en_US -f UTF-8 "$session/locale/en_US.UTF-8"
# Xvfb picks a free display itself and writes its number to the file.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$session/display" 2>"$session/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$session/display" ]] && break
  sleep 0.1
done
wine_environment=(env -u LC_ALL -u LANGUAGE LOCPATH="$session/locale" LANG=ja_JP.UTF-8
  DISPLAY=":$(head -n 1 "$session/display")" WINEPREFIX="$session/prefix" WINEDEBUG=-all
  WINEDLLOVERRIDES="mscoree,mshtml=")
# Wine draws the frame and caption itself (there is no window manager), so
# that a screenshot shows the message boxes' captions. Under every locale
# Windows draws Japanese in a dialog's font through its Japanese UI font (the
# system's font link to MS UI Gothic); IPA Gothic stands in for that font.
(
  "${wine_environment[@]}" wine wineboot --init
  "${wine_environment[@]}" wineserver -w
  "${wine_environment[@]}" wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f
  "${wine_environment[@]}" wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'MS UI Gothic' /d IPAGothic /f
) >"$session/wineboot.log" 2>&1 &
prefix_pid=$!

phase "quenvar.exe and the Windows unit tests"
scripts/build-windows.sh --tests
python3 scripts/windows/check_exe.py build-windows/quenvar.exe

phase "the Linux program, to compare with"
cmake --preset program -B build-windows/linux >/dev/null
cmake --build build-windows/linux -j2 --target quenvar

if ! wait "$prefix_pid"; then
  cat "$session/wineboot.log" >&2
  exit 1
fi
# A full disk: a small memory file system as drive Q:, for the output file
# tests to fill (mounting needs root; without it those tests skip).
mkdir "$session/full"
if [[ $(id -u) -eq 0 ]] && mount -t tmpfs -o size=128k quenvar-full "$session/full" 2>/dev/null; then
  ln -sfn "$session/full" "$session/prefix/dosdevices/q:"
  wine_environment+=(QUENVAR_FULL_DRIVE=Q:)
fi
phase "unit tests under Wine"
"${wine_environment[@]}" ctest --test-dir build-windows-tests --output-on-failure -j2
# The dialogs' texts where the ANSI code page is not 932.
"${wine_environment[@]}" LANG=en_US.UTF-8 ctest --test-dir build-windows-tests --output-on-failure -R windows_dialog_text_test

phase "the program under Wine, against the Linux build"
"${wine_environment[@]}" python3 scripts/windows/wine_checks.py "$PWD/build-windows/quenvar.exe" "$PWD/build-windows/linux/quenvar" \
  "$PWD/build-windows-tests/tests/window_report.exe" "$session/runs"

echo "---- Windows step: $(($(date +%s) - started)) s"
