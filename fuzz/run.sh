#!/usr/bin/env bash
# Runs every fuzz target already built by the fuzz preset, each for the given number
# of seconds, up to $(nproc) at a time. Builds nothing. Each target starts from a
# fresh temporary copy of its seeds in fuzz/corpus/<target>/ (never written to) and
# finds its dictionary fuzz/**/<target>.dict.
#
# Fails when any target reports a crash, a leak, a time-out (10 s for one input),
# memory past 2 GiB or a sanitizer finding, or cannot run at all. The input that did
# it is kept in <build>/fuzz-findings/<target>/, with the target's log beside it.
# Prints each target's execution count.
#
# Usage: fuzz/run.sh <seconds>
#   FUZZ_BUILD_DIR  the fuzz build (default build/fuzz)
#   FUZZ_JOBS       targets run at once (default: the number of processors)
#   FUZZ_TARGETS    a space-separated subset of the targets to run
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh <seconds>}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
[ -d "$build" ] && build=$(cd "$build" && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
findings=$build/fuzz-findings

mapfile -t targets < <(find "$build" -type f -perm -u+x -name 'fuzz_*' -not -path "$findings/*" 2>/dev/null | sort)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  wanted=" $FUZZ_TARGETS "
  kept=()
  for t in "${targets[@]}"; do [[ $wanted == *" $(basename "$t") "* ]] && kept+=("$t"); done
  targets=("${kept[@]}")
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under $build: build them first (cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_all)" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-fuzz.XXXXXX")
pids=()
cleanup() {
  # The fuzzers themselves, then the shells that wait for them.
  for f in "$scratch"/*/pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One target: its own corpus copy and log; the status file says how it went.
fuzz_one() {
  local target=$1 name work dict
  name=$(basename "$target")
  work=$scratch/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "$root/fuzz/corpus/$name" ] && cp -R "$root/fuzz/corpus/$name/." "$work/corpus/"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
              -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  dict=$(find "$root/fuzz" -name "$name.dict" -print -quit)
  [ -n "$dict" ] && args+=(-dict="$dict")
  local rc=0 pid
  (cd "$work" && exec "$target" "${args[@]}" "$work/corpus") >"$work/log" 2>&1 &
  pid=$!
  echo "$pid" >"$work/pid"
  wait "$pid" || rc=$?
  rm -f "$work/pid"
  echo "$rc" >"$work/status"
}

for target in "${targets[@]}"; do rm -rf "${findings:?}/$(basename "$target")"; done
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  pids+=($!)
  running=$((running + 1))
  echo "=== $(basename "$target"): ${seconds}s"
done
wait || true
pids=()

failed=0
printf '%-22s %14s  %s\n' target executions result
for target in "${targets[@]}"; do
  name=$(basename "$target")
  work=$scratch/$name
  rc=$(cat "$work/status" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  result=passed
  # A finding ends the fuzzer with a non-zero status; a sanitizer report that was
  # somehow recovered from still fails the run.
  if [ "$rc" != 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$work/log" \
     || compgen -G "$work/artifacts/*" >/dev/null; then
    result="FAILED (status $rc)"
    failed=1
    mkdir -p "$findings/$name"
    cp "$work/log" "$findings/$name/log"
    cp -R "$work/artifacts/." "$findings/$name/" 2>/dev/null || true
  fi
  printf '%-22s %14s  %s\n' "$name" "${runs:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
  for target in "${targets[@]}"; do
    log=$findings/$(basename "$target")/log
    [ -f "$log" ] || continue
    echo "--- $log (end)"
    tail -n 60 "$log"
    echo
  done
  echo "fuzzing FAILED: the inputs and logs are in $findings" >&2
  exit 1
fi
echo "fuzzing passed"
