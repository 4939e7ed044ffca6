#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build.sh DIR [cmake options...]: configure (if needed) and build.
# The configure step is quiet when it succeeds without warnings; otherwise its
# output is shown (it is kept in DIR/configure.log).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$ROOT/$dir"
log="$ROOT/$dir/configure.log"
if ! cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >"$log" 2>&1; then
  cat "$log"
  echo "== configure of $dir failed (output above, also in $log)" >&2
  exit 1
fi
if grep -q "^CMake \(Warning\|Deprecation Warning\)" "$log"; then
  cat "$log"
fi
cmake --build "$ROOT/$dir" -j "$(nproc)"
# Editors and clang-tidy read the plain build's compilation database.
if [ "$dir" = build/plain ] && [ ! -e "$ROOT/compile_commands.json" ]; then
  ln -s build/plain/compile_commands.json "$ROOT/compile_commands.json"
fi
