#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test:
# the full build (CI preset, warnings as errors) with all its tests, then the
# ASan+UBSan and TSan builds of the libraries below the window with their tests.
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

if [ $# -gt 0 ]; then
  for p in "$@"; do run "$p"; done
else
  run ci
  run asan
  run tsan
fi
echo "all tests passed"
