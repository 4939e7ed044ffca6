#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configure (if needed) and build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
cmake --build "$ROOT/$dir" -j "$(nproc)"
