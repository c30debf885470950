#!/usr/bin/env bash
# Runs every fuzz target already built by the fuzz preset, up to $(nproc) at a time,
# within the given number of seconds. Builds nothing.
#
# First every target replays its regression inputs, fuzz/corpus/<target>/regression-*
# (gzip-compressed when they end in .gz), whole: findings that once crashed, hung or
# exhausted a reader fail the run at once if they come back. Then each target fuzzes
# for what is left of the seconds (at least half of them), from a fresh temporary
# copy of its seeds in fuzz/corpus/<target>/ (never written to), with its dictionary
# fuzz/**/<target>.dict and inputs of up to 16 KiB. The readers of outside input
# (LARGE_TARGETS) fuzz a second time at once, "<target>@large", with inputs of up to
# 1 MiB and the large structured seeds of make_large_seeds besides their own.
#
# Fails when any run reports a crash, a leak, a time-out (10 s for one input),
# memory past 2 GiB or a sanitizer finding, or cannot run at all. The input that did
# it is kept in <build>/fuzz-findings/<run>/, with the run's log beside it.
# Prints each run's execution count.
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
large_targets=" fuzz_unserialize fuzz_xml fuzz_checkin_reply "
large_len=1048576
limits=(-timeout=10 -rss_limit_mb=2048)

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

# Runs its command with the log in $work/log and the status in $work/status.
run_logged() {
  local work=$1 rc=0 pid
  shift
  mkdir -p "$work/artifacts"
  (cd "$work" && exec "$@") >"$work/log" 2>&1 &
  pid=$!
  echo "$pid" >"$work/pid"
  wait "$pid" || rc=$?
  rm -f "$work/pid"
  echo "$rc" >"$work/status"
}

# One target's regression inputs, each read whole (no fuzzing).
replay_one() {
  local target=$1 name work f
  name=$(basename "$target")
  work=$scratch/$name@regressions
  mkdir -p "$work/inputs"
  for f in "$root/fuzz/corpus/$name"/regression-*; do
    [ -f "$f" ] || continue
    case $f in
      *.gz) gzip -dc "$f" >"$work/inputs/$(basename "$f" .gz)" ;;
      *) cp "$f" "$work/inputs/" ;;
    esac
  done
  if ! compgen -G "$work/inputs/*" >/dev/null; then
    echo 0 >"$work/status"
    return
  fi
  run_logged "$work" "$target" "${limits[@]}" -artifact_prefix="$work/artifacts/" "$work/inputs"/*
}

# One fuzzing run of a target ("large": the large inputs): its own corpus copy and
# log; the status file says how it went.
fuzz_one() {
  local target=$1 kind=${2:-} name work dict len=16384
  name=$(basename "$target")
  work=$scratch/$name${kind:+@$kind}
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "$root/fuzz/corpus/$name" ] && cp -R "$root/fuzz/corpus/$name/." "$work/corpus/"
  rm -f "$work/corpus"/*.gz  # regression inputs, replayed whole before
  if [ "$kind" = large ]; then
    len=$large_len
    "$build/fuzz/make_large_seeds" "$name" "$work/corpus" "$large_len"
  fi
  local args=(-max_total_time="$fuzz_seconds" "${limits[@]}" -max_len="$len"
              -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  dict=$(find "$root/fuzz" -name "$name.dict" -print -quit)
  [ -n "$dict" ] && args+=(-dict="$dict")
  run_logged "$work" "$target" "${args[@]}" "$work/corpus"
}

# Every run: "<path of the target>[@kind]".
runs=()
for target in "${targets[@]}"; do
  runs+=("$target@regressions" "$target")
  [[ $large_targets == *" $(basename "$target") "* ]] && runs+=("$target@large")
done
for run in "${runs[@]}"; do
  target=${run%@*}
  rm -rf "${findings:?}/$(basename "$target")${run#"$target"}"
done

# start <function> <arguments...>: in the background, at most $jobs at a time.
running=0
start() {
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  "$@" &
  pids+=($!)
  running=$((running + 1))
}

t_start=$(date +%s)
for target in "${targets[@]}"; do start replay_one "$target"; done
wait || true
pids=()
running=0
fuzz_seconds=$((seconds - ($(date +%s) - t_start)))
[ "$fuzz_seconds" -lt $(((seconds + 1) / 2)) ] && fuzz_seconds=$(((seconds + 1) / 2))
echo "=== regression inputs replayed in $(($(date +%s) - t_start)) s; fuzzing ${fuzz_seconds}s"
for target in "${targets[@]}"; do
  start fuzz_one "$target"
  [[ $large_targets == *" $(basename "$target") "* ]] && start fuzz_one "$target" large
done
wait || true
pids=()

failed=0
printf '%-34s %14s  %s\n' run executions result
for run in "${runs[@]}"; do
  target=${run%@*}
  kind=
  [ "$run" != "$target" ] && kind=${run##*@}
  name=$(basename "$target")${kind:+@$kind}
  work=$scratch/$name
  rc=$(cat "$work/status" 2>/dev/null || echo missing)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" 2>/dev/null | tail -1 || true)
  result=passed
  # A finding ends the fuzzer with a non-zero status; a sanitizer report that was
  # somehow recovered from still fails the run.
  if [ "$rc" != 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$work/log" 2>/dev/null \
     || compgen -G "$work/artifacts/*" >/dev/null; then
    result="FAILED (status $rc)"
    failed=1
    mkdir -p "$findings/$name"
    cp "$work/log" "$findings/$name/log" 2>/dev/null || true
    cp -R "$work/artifacts/." "$findings/$name/" 2>/dev/null || true
  fi
  printf '%-34s %14s  %s\n' "$name" "${execs:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
  for dir in "$findings"/*/; do
    log=${dir}log
    [ -f "$log" ] || continue
    echo "--- $log (end)"
    tail -n 60 "$log"
    echo
  done
  echo "fuzzing FAILED: the inputs and logs are in $findings" >&2
  exit 1
fi
echo "fuzzing passed"
