#!/usr/bin/env bash
# Builds the player (a development build) and runs it with the local check-in
# server. On a machine without a sound server it starts a PulseAudio server with
# a null sink for the player; without a display it runs the player under Xvfb
# and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
./tools/install-deps.sh

preset=release
cmake --preset "$preset" -DKESTRUNE_PRODUCTION=OFF >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target kestrune
build="$root/build/$preset"
exe="$build/app/kestrune"

dev_host=$(sed -n 's/^KESTRUNE_DEVELOPMENT_HOST:STRING=//p' "$build/CMakeCache.txt")
port=${dev_host##*:}
[ "$port" = "$dev_host" ] && port=80

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The local check-in server.
php -S "127.0.0.1:$port" -t "$root/server" >"$build/checkin-server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
echo "check-in server: http://127.0.0.1:$port/ (log: $build/checkin-server.log)"

# Sound: use the desktop's sound server when there is one.
if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$build/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  echo "no sound server found: starting PulseAudio with a null sink (sound goes nowhere; record it with: parec -d kestrune_null.monitor)"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    -L "module-null-sink sink_name=kestrune_null sink_properties=device.description=Kestrune-null" \
    -L module-native-protocol-unix >"$build/pulseaudio.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$exe"
  exit $?
fi

# No display: run under Xvfb, take a screenshot once the window is up, then close it.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
echo "no display found (DISPLAY and WAYLAND_DISPLAY are unset): running the player under Xvfb on :$display"
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$build/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
"$exe" &
player=$!
pids+=($player)
for _ in $(seq 100); do
  xdotool search --name '^Kestrune$' >/dev/null 2>&1 && break
  kill -0 "$player" 2>/dev/null || break
  sleep 0.1
done
sleep "${KESTRUNE_SCREENSHOT_DELAY:-2}"
shot="$build/kestrune-screenshot.png"
if kill -0 "$player" 2>/dev/null; then
  import -window root "$shot"
  echo "screenshot of the running player: $shot"
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
else
  wait "$player"; rc=$?
  echo "the player ended before its window was shown (exit code $rc)"
  exit "$rc"
fi
