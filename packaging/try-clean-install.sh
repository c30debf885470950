#!/usr/bin/env bash
# Installs the player's Debian package on a clean Debian 12 (a fresh chroot made by
# mmdebstrap, without recommended packages) and starts it there: the package must
# bring everything the player needs. Run by hand, as root; it changes nothing outside
# its temporary folder. Not a CTest test: it downloads a Debian system.
#
#   packaging/try-clean-install.sh BUILD_DIR      # e.g. build/release
#
# Needs mmdebstrap (apt-get install mmdebstrap), unshare, php and the build's
# CPackConfig.cmake. The player checks in with the reference server (php -S) in a
# network namespace of its own, starts offscreen with SDL's silent output on a private
# session bus in the chroot, is asked for its Identity over the bus and told to Quit.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in mmdebstrap cpack unshare php chroot; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
port=$(sed -n 's/^KESTRUNE_DEVELOPMENT_HOST:[A-Z]*=.*:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
port=${port:-8642}

work=$(mktemp -d /tmp/kestrune-clean.XXXXXX)
root=$work/root
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
deb=$(ls "$work"/package/*.deb)
mmdebstrap --variant=apt bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
cp "$deb" "$root/tmp/kestrune.deb"
chroot "$root" apt-get update -qq
chroot "$root" apt-get install -y -qq --no-install-recommends /tmp/kestrune.deb
# Only to ask the player whether it is up: the bus and its command-line client.
chroot "$root" apt-get install -y -qq --no-install-recommends dbus-daemon libglib2.0-bin
# The loader finds the player's own library through $ORIGIN, which it reads from /proc.
mount -t proc proc "$root/proc"

cat >"$root/tmp/run.sh" <<'EOF'
QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy kestrune & pid=$!
for _ in $(seq 150); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.mpris.MediaPlayer2.kestrune 2>/dev/null | grep -q true && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.2
done
identity=$(gdbus call --session --dest org.mpris.MediaPlayer2.kestrune --object-path /org/mpris/MediaPlayer2 \
  --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 Identity)
gdbus call --session --dest org.mpris.MediaPlayer2.kestrune --object-path /org/mpris/MediaPlayer2 \
  --method org.mpris.MediaPlayer2.Quit >/dev/null
wait $pid
code=$?
echo "Identity: $identity; exit code: $code"
[ "$identity" = "(<'Kestrune'>,)" ] && [ $code -eq 0 ]
EOF

unshare -n bash -c '
  ip link set lo up
  php -S 127.0.0.1:'"$port"' -t "$1" >/dev/null 2>&1 & server=$!
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/'"$port"') 2>/dev/null && break; sleep 0.1; done
  chroot "$2" dbus-run-session -- bash /tmp/run.sh; code=$?
  kill $server
  exit $code' clean "$source_dir/server" "$root"
echo "the package installs on a clean Debian 12 and the player starts"
