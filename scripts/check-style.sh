#!/usr/bin/env bash
# Checks the sources against the project's style files.
#   scripts/check-style.sh format        every C++ file is as .clang-format makes it
#                                        and starts with its SPDX licence line
#   scripts/check-style.sh tidy BUILD    clang-tidy (.clang-tidy, gui/.clang-tidy) finds
#                                        nothing in the libraries and the program, read
#                                        with BUILD's compile_commands.json
# Exits 1 and lists what is wrong. To format: clang-format-14 -i FILE...
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

sources() {  # sources DIR...: the C++ files of the tree (tracked ones in a git clone)
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "$@" | grep -E '\.(cpp|h)$' || true
  else
    find "$@" -name '*.cpp' -o -name '*.h' | sed 's|^\./||'
  fi
}

case "${1:-}" in
  format)
    bad="" unlicensed=""
    for f in $(sources platform ump rtpmidi netump engine gui tests fuzz bench); do
      [ -e "$f" ] || continue
      clang-format-14 --dry-run --Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
      head -n 1 "$f" | grep -q "^// SPDX-License-Identifier: MIT$" || unlicensed="$unlicensed $f"
    done
    if [ -n "$bad" ]; then
      echo "Not formatted with .clang-format (clang-format-14 -i FILE... formats them):"
      for f in $bad; do echo "  $f"; done
    fi
    if [ -n "$unlicensed" ]; then
      echo "First line is not \"// SPDX-License-Identifier: MIT\":"
      for f in $unlicensed; do echo "  $f"; done
    fi
    [ -z "$bad$unlicensed" ] || exit 1
    echo "all C++ files are formatted and carry their licence line"
    ;;
  tidy)
    build=${2:?usage: scripts/check-style.sh tidy BUILD_DIR}
    [ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: build it first" >&2; exit 1; }
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    # clang-tidy's own counts ("N warnings generated", "Suppressed ...") go to
    # stderr; findings and errors go to stdout.
    sources platform ump rtpmidi netump discovery engine gui | grep '\.cpp$' |
      xargs -P "$(nproc)" -n 1 clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*' \
        >"$out" 2>/dev/null || true
    if grep -q -E "(warning|error):" "$out"; then
      cat "$out"
      echo "clang-tidy found the above"
      exit 1
    fi
    echo "clang-tidy: nothing found"
    ;;
  *) echo "usage: scripts/check-style.sh format | tidy BUILD_DIR" >&2; exit 2 ;;
esac
