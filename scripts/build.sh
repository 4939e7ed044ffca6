#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configure (if needed) and build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
cmake --build "$ROOT/$dir" -j "$(nproc)"
# Editors and clang-tidy read the plain build's compilation database.
if [ "$dir" = build/plain ] && [ ! -e "$ROOT/compile_commands.json" ]; then
  ln -s build/plain/compile_commands.json "$ROOT/compile_commands.json"
fi
