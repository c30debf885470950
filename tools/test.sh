#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test:
# the full build (CI preset, warnings as errors) with all its tests, then the
# ASan+UBSan and TSan builds of the libraries below the window with their tests,
# then every fuzz target for KESTRUNE_FUZZ_SECONDS (default 60) each.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh

jobs=$(nproc)
run() {
  local preset=$1
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --timeout 600
}
fuzz() {
  echo "=== fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target fuzz_all -j "$jobs"
  fuzz/run.sh "${KESTRUNE_FUZZ_SECONDS:-60}"
}

if [ $# -gt 0 ]; then
  for p in "$@"; do if [ "$p" = fuzz ]; then fuzz; else run "$p"; fi; done
else
  run ci
  run asan
  run tsan
  fuzz
fi
echo "all tests passed"
