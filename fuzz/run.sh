#!/usr/bin/env bash
# Runs every fuzz target already built by the fuzz preset, each for the given number
# of seconds. Builds nothing. Seeds come from fuzz/corpus/<target>/ (left untouched);
# what the fuzzer finds on its way is kept in <build>/corpus/<target>/ between runs.
# Usage: fuzz/run.sh <seconds>     (FUZZ_BUILD_DIR overrides build/fuzz)
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh <seconds>}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

mapfile -t targets < <(find "$build" -type f -perm -u+x -name 'fuzz_*' 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under $build: build them first (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi

for target in "${targets[@]}"; do
  name=$(basename "$target")
  work=$build/corpus/$name
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1)
  dict=$(find "$root/fuzz" -name "$name.dict" -print -quit)
  [ -n "$dict" ] && args+=(-dict="$dict")
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "=== $name for ${seconds}s"
  # A crash, leak or sanitizer report ends the fuzzer with a non-zero status, and
  # this script with it; the input that did it is written as crash-* in $work.
  (cd "$work" && "$target" "${args[@]}" "$work" "${seeds[@]}")
done
echo "fuzzing passed"
