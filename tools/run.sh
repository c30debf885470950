#!/usr/bin/env bash
# Builds the player (a development build, in build/dev) and runs it with the local check-in
# server. On a machine without a sound server it starts a PulseAudio server with
# a null sink for the player; without a display it runs the player under Xvfb,
# saves a screenshot and returns.
#
#   tools/run.sh                 install what is needed, build, run
#   tools/run.sh --build DIR     run the player of an existing development build
#                                (DIR holds CMakeCache.txt and app/kestrune);
#                                nothing is installed or built
#
# Everything it starts (check-in server, PulseAudio, Xvfb, openbox, the player) is
# stopped when it ends, also when it is interrupted (Ctrl+C, kill, a closed terminal).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=
if [ "${1:-}" = "--build" ] && [ -n "${2:-}" ]; then
  build=$(cd "$2" && pwd)
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--build DIR]" >&2
  exit 2
fi

if [ -z "$build" ]; then
  ./tools/install-deps.sh
  # The release preset's compiler settings, as a development build in a folder of its
  # own: it checks in with the local server and shows the memo. build/release stays the
  # production build.
  build="$root/build/dev"
  cmake --preset release -B "$build" -DKESTRUNE_PRODUCTION=OFF -DKESTRUNE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kestrune
fi
exe="$build/app/kestrune"
[ -x "$exe" ] || { echo "no player at $exe" >&2; exit 1; }

dev_host=$(sed -n 's/^KESTRUNE_DEVELOPMENT_HOST:STRING=//p' "$build/CMakeCache.txt")
port=${dev_host##*:}
[ "$port" = "$dev_host" ] && port=80

# Each program runs in a session (and so a process group) of its own, ended as a
# whole: TERM, then KILL for whatever is left after 5 s. Only groups of programs
# still running are signalled (the shell's list of its running jobs), so a number
# the system has since given to another process is never used. Anything that takes
# a while runs in the background and is waited for, so that a signal to this script
# is handled at once (a foreground program would hold the trap back).
stop_all() {
  trap '' HUP INT TERM
  local p running
  running=$(jobs -pr)
  for p in $running; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    [ -z "$(jobs -pr)" ] && break
    sleep 0.1
  done
  for p in $(jobs -pr); do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# start CMD...: runs CMD in the background in a session of its own; $! is its id.
start() {
  setsid "$@" &
}
pause() {
  sleep "$1" &
  wait $! || true
}

# The local check-in server.
start php -S "127.0.0.1:$port" -t "$root/server" >"$build/checkin-server.log" 2>&1
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  pause 0.1
done
echo "check-in server: http://127.0.0.1:$port/ (log: $build/checkin-server.log)"

# Sound: use the desktop's sound server when there is one.
if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$build/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  echo "no sound server found: starting PulseAudio with a null sink (sound goes nowhere; record it with: parec -d kestrune_null.monitor)"
  start pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    -L "module-null-sink sink_name=kestrune_null sink_properties=device.description=Kestrune-null" \
    -L module-native-protocol-unix >"$build/pulseaudio.log" 2>&1
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; pause 0.1; done
fi

# A session bus (the player's media keys are on it): without one the bus library
# would start a bus of its own for the player, which outlives this script.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  bus_dir="$build/session-bus"
  rm -rf "$bus_dir" && mkdir -p "$bus_dir" && chmod 700 "$bus_dir"
  start dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus_dir/socket" \
    >"$build/session-bus.log" 2>&1
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_dir/socket"
  for _ in $(seq 50); do [ -S "$bus_dir/socket" ] && break; pause 0.1; done
  echo "no session bus found: started one for the player (log: $build/session-bus.log)"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  start "$exe"
  rc=0
  wait $! || rc=$?
  exit "$rc"
fi

# No display: run under Xvfb, take a screenshot once the window is up, then close it.
# The display is ours once its lock file names our Xvfb: another X server may take a
# free number between the look and the start, and ours then ends; the next number.
display=99
while :; do
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  start Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$build/xvfb.log" 2>&1
  xvfb=$!
  ours=
  for _ in $(seq 100); do
    kill -0 "$xvfb" 2>/dev/null || break
    if [ "$(tr -d ' ' 2>/dev/null <"/tmp/.X$display-lock")" = "$xvfb" ]; then
      ours=1
      DISPLAY=":$display" xdpyinfo >/dev/null 2>&1 && break
    fi
    pause 0.1
  done
  kill -0 "$xvfb" 2>/dev/null && [ -n "$ours" ] && break
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  display=$((display + 1))
done
export DISPLAY=":$display"
echo "no display found (DISPLAY and WAYLAND_DISPLAY are unset): running the player under Xvfb on :$display"
start openbox >/dev/null 2>&1
start "$exe"
player=$!
for _ in $(seq 100); do
  xdotool search --name '^Kestrune$' >/dev/null 2>&1 && break
  kill -0 "$player" 2>/dev/null || break
  pause 0.1
done
pause "${KESTRUNE_SCREENSHOT_DELAY:-2}"
shot="$build/kestrune-screenshot.png"
if kill -0 "$player" 2>/dev/null; then
  import -window root "$shot"
  echo "screenshot of the running player: $shot"
  # Asked to end as the desktop asks at the end of a session; KILL after 5 s.
  kill -TERM "$player" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$player" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$player" 2>/dev/null && { echo "the player did not end on SIGTERM: killed"; kill -KILL -- "-$player"; }
  rc=0
  wait "$player" || rc=$?
  echo "the player ended (exit code $rc)"
else
  rc=0
  wait "$player" || rc=$?
  echo "the player ended before its window was shown (exit code $rc)"
  exit "$rc"
fi
