#!/usr/bin/env bash
# Checks the C++ sources of the project: their layout against .clang-format, and the checks of
# .clang-tidy with the compile commands of a build. Changes nothing; exits non-zero and lists
# what it found when a file needs work.
#
#   scripts/lint.sh            check everything
#   scripts/lint.sh --format   rewrite every file in the layout of .clang-format, then check
#
#   scripts/lint.sh --windows  only the clang-tidy checks of the Windows sources
#
# LINT_BUILD_DIR names the build folder whose compile_commands.json clang-tidy reads (default
# build-lint); it is configured here when it has none. Needs clang-format and clang-tidy.
# The sources that only the Windows build compiles (the Windows platform layer, the Windows
# tests and fixtures) are checked with the compile commands of build-windows
# (LINT_WINDOWS_BUILD_DIR), which scripts/windows/build.sh makes; without it they are left out,
# and the run says so.
# clang-tidy reads mingw-w64's headers as clang targeting x86_64-w64-mingw32, given the C++
# headers of the mingw g++ that the build uses.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
build=${LINT_BUILD_DIR:-build-lint}

format=0
windows_only=0
case "${1:-}" in
  --format) format=1 ;;
  --windows) windows_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--format | --windows]" >&2; exit 2 ;;
esac
windows_build=${LINT_WINDOWS_BUILD_DIR:-build-windows}

# Every C++ file that git knows of or would add (ignored build folders left out).
# Outside a checkout (a copy of the files alone), every such file outside the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.h' | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t sources < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) \
    -print | sed 's|^\./||' | sort)
fi
if [ ${#sources[@]} -eq 0 ]; then
  echo "lint: no C++ files found" >&2
  exit 1
fi

status=0

# clang-tidy on one file with the compile commands of $LINT_BUILD and the options $LINT_EXTRA.
tidy_one() {
  local out
  if out=$(clang-tidy -p "$LINT_BUILD" --quiet --warnings-as-errors='*' \
             --header-filter="^$LINT_ROOT/(engine|app|tests|bench)/" $LINT_EXTRA "$1" 2>&1); then
    return 0
  fi
  # Only the findings: drop clang-tidy's own counting lines.
  printf '%s\n' "$out" | grep -vE '^[0-9]+ (warnings?|errors?) generated\.$|^Error while processing' || true
  return 1
}
export -f tidy_one
export LINT_ROOT=$root

# The Windows units: those that build-windows compiles and the Linux build does not.
tidy_windows() {
  local db=$windows_build/compile_commands.json inc extra="" f
  mapfile -t win_units < <(for f in "${sources[@]}"; do
    case "$f" in *.cpp)
      grep -qF "\"file\": \"$root/$f\"" "$db" 2>/dev/null &&
        ! grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json" && echo "$f" ;;
    esac
  done)
  if [ ! -f "$db" ]; then
    echo "== clang-tidy: the Windows sources are left out: no $db (scripts/windows/build.sh makes it)"
    return 0
  fi
  # clang finds mingw's C headers by the compiler's name, but not the C++ headers of its g++.
  while read -r inc; do
    extra+=" --extra-arg=-isystem$inc"
  done < <(echo | x86_64-w64-mingw32-g++-posix -E -x c++ - -v 2>&1 |
           sed -n '/#include <...> search starts here/,/End of search list/p' | grep '/c++')
  echo "== clang-tidy (Windows): ${#win_units[@]} files"
  [ ${#win_units[@]} -gt 0 ] || return 0
  if ! printf '%s\n' "${win_units[@]}" |
       LINT_BUILD=$windows_build LINT_EXTRA=$extra xargs -P "$jobs" -n 1 bash -c 'tidy_one "$1"' _; then
    echo "lint: clang-tidy found the problems above"
    return 1
  fi
}

if [ $windows_only -eq 1 ]; then
  if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null ||
      { echo "lint: cannot configure $build for its compile commands" >&2; exit 1; }
  fi
  tidy_windows || status=1
  [ $status -eq 0 ] && echo "lint: clean"
  exit $status
fi

if [ $format -eq 1 ]; then
  clang-format -i "${sources[@]}"
fi
echo "== clang-format: ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: the files above are not in the layout of .clang-format" \
    "(scripts/lint.sh --format rewrites them)"
  status=1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null ||
    { echo "lint: cannot configure $build for its compile commands" >&2; exit 1; }
fi
# The translation units of the project that the build compiles (the package consumer is a
# separate project and has no entry; its layout is still checked above).
mapfile -t units < <(for f in "${sources[@]}"; do
  case "$f" in *.cpp) grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json" && echo "$f" ;; esac
done)
echo "== clang-tidy: ${#units[@]} files"

if ! printf '%s\n' "${units[@]}" | LINT_BUILD=$build LINT_EXTRA="" xargs -P "$jobs" -n 1 \
     bash -c 'tidy_one "$1"' _; then
  echo "lint: clang-tidy found the problems above"
  status=1
fi
tidy_windows || status=1

if [ $status -eq 0 ]; then
  echo "lint: clean"
fi
exit $status
