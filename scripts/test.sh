#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: the style checks (clang-format, clang-tidy), the
# plain build, an ASan+UBSan build, a TSan build, and a short libFuzzer run of
# every fuzz target (clang). Every build treats warnings as errors.
#   FUZZ_SECONDS   seconds per fuzz target (default 60)
#   --quick        plain build only (for a fast local check)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
quick=0; [ "${1:-}" = "--quick" ] && quick=1
scripts/setup.sh test

status=0
run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1; shift
  echo "== tests: $dir"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j 2 "$@") || status=1
}

echo "== style: clang-format"
scripts/check-style.sh format || status=1

echo "== build: plain"
scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON
echo "== style: clang-tidy"
scripts/check-style.sh tidy build/plain || status=1
run_ctest build/plain

if [ $quick = 0 ]; then
  echo "== build: address + undefined sanitizers"
  scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=address -DORV_BENCH=OFF \
    -DORV_WERROR=ON
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan

  echo "== build: thread sanitizer"
  scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=thread -DORV_BENCH=OFF \
    -DORV_WERROR=ON
  # A TSan-built JACK sender delivers nothing: tests that send MIDI through
  # JACK carry the label no_tsan and run in the two builds above. GUI tests
  # (GTK is not TSan-instrumented) and seed replays run there too.
  setarch_cmd=""
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then setarch_cmd="setarch $(uname -m) -R"; fi
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/sanitizers/tsan.supp" \
    $setarch_cmd bash -c "cd build/tsan && ctest --output-on-failure --no-tests=error -j 2 -LE 'no_tsan|gui|fuzzseeds'" || status=1

  echo "== build: fuzz targets (clang, libFuzzer)"
  CC=clang-14 CXX=clang++-14 scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON \
    -DORV_WERROR=ON
  secs=${FUZZ_SECONDS:-60}
  for f in build/fuzz/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f" _fuzz)
    work=$(mktemp -d)
    cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
    echo "== fuzz: $name for ${secs}s"
    if "$f" -max_total_time="$secs" -print_final_stats=0 "$work" >"build/fuzz/$name.log" 2>&1; then
      tail -n 1 "build/fuzz/$name.log"
    else
      echo "fuzz target $name found a failure:"; tail -n 60 "build/fuzz/$name.log"; status=1
    fi
    rm -rf "$work"
  done
fi

if [ $status = 0 ]; then echo "== all test stages passed"; else echo "== some test stage FAILED"; fi
exit $status
