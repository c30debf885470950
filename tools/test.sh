#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test:
# the full build (CI preset, warnings as errors) with all its tests, the ASan+UBSan
# and TSan builds of the libraries below the window with their tests, and every
# fuzz target (its regression inputs replayed, then fuzzing, the readers of outside
# input with large inputs too) within KESTRUNE_FUZZ_SECONDS (default 60).
#
# Most tests wait on real-time streams, so the stages overlap. While the full
# build's tests run, the sanitizer and fuzz builds compile at the lowest priority;
# then the two sanitizer builds' tests run side by side (their long tests, which
# only wait on real time, beside them outside their slots), and last the fuzz
# targets, all at once. ctest gets two slots per core in all
# (cmake/KestruneSchedule.cmake says which tests fill a whole core) and starts the
# longest tests first. Each stage's output goes to build/logs/<stage>.log and is
# printed when the stage ends; the wall time of every stage is printed last.
#
#   tools/test.sh                 everything
#   tools/test.sh asan [tsan ...] the named presets only (ci, asan, tsan, fuzz), one after another
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh

jobs=$(nproc)
slots=${KESTRUNE_TEST_SLOTS:-$((2 * jobs))}
logs=build/logs
mkdir -p "$logs"
t0=$(date +%s)

# stage <name> <command...>: runs the command with its output in the stage's log,
# prints the log when it ends and records the stage's start, end and result.
stage() {
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  local end
  end=$(date +%s)
  {
    echo "=== $name ($((end - start)) s, $([ $rc -eq 0 ] && echo passed || echo "FAILED, status $rc"))"
    cat "$logs/$name.log"
  } >&2
  echo "$name $((start - t0)) $((end - t0)) $rc" >>"$logs/timings"
  return $rc
}

# build <preset> [niceness], fuzz_build [niceness], tests <preset> [slots] [ctest options...], fuzz_run [niceness]
build() { cmake --preset "$1" >/dev/null && nice -n "${2:-0}" cmake --build --preset "$1" -j "$jobs"; }
fuzz_build() { cmake --preset fuzz >/dev/null && nice -n "${1:-0}" cmake --build --preset fuzz --target fuzz_all -j "$jobs"; }
tests() { ctest --preset "$1" -j "${2:-$slots}" --timeout 600 --no-tests=error "${@:3}"; }
# Every target at once: the stage takes KESTRUNE_FUZZ_SECONDS however few the cores
# (on two, seven targets one core at a time took four times as long).
fuzz_run() { FUZZ_JOBS=64 nice -n "${1:-0}" fuzz/run.sh "${KESTRUNE_FUZZ_SECONDS:-60}"; }

report() {
  echo
  printf '%-14s %8s %8s %8s  %s\n' stage start end wall result
  while read -r name start end rc; do
    printf '%-14s %7ss %7ss %7ss  %s\n' "$name" "$start" "$end" "$((end - start))" \
           "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)"
  done <"$logs/timings"
  echo "total: $(($(date +%s) - t0)) s on $jobs cores"
}

: >"$logs/timings"
if [ $# -gt 0 ]; then
  for p in "$@"; do
    if [ "$p" = fuzz ]; then
      stage fuzz-build fuzz_build && stage fuzz fuzz_run || { report; exit 1; }
    else
      stage "$p-build" build "$p" && stage "$p-tests" tests "$p" || { report; exit 1; }
    fi
  done
  report
  echo "all tests passed"
  exit 0
fi

failed=0
stage ci-build build ci || { report; exit 1; }
# Interrupted: end every stage still running (they share this shell's process group).
trap 'trap - INT TERM; kill 0' INT TERM
(stage asan-build build asan 19 && stage tsan-build build tsan 19 && stage fuzz-build fuzz_build 19) &
builds=$!
stage ci-tests tests ci || failed=1
wait $builds || { report; exit 1; }
half=$(((slots + 1) / 2))
stage asan-tests tests asan $half -LE long & asan=$!
stage tsan-tests tests tsan $half -LE long & tsan=$!
# The long tests of both builds (a link down for minutes) only wait on real time:
# they run beside the others, outside their slots, each in a slot of its own.
stage asan-long tests asan 4 -L long & asanlong=$!
stage tsan-long tests tsan 4 -L long & tsanlong=$!
wait $asan || failed=1
wait $tsan || failed=1
wait $asanlong || failed=1
wait $tsanlong || failed=1
# Last: fuzzing keeps every core busy, and the sanitizer builds' real-time tests
# time sound.
stage fuzz fuzz_run || failed=1
report
[ $failed -eq 0 ] || { echo "tests FAILED" >&2; exit 1; }
echo "all tests passed"
