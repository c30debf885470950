#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is already there it returns without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # core, net
  libpugixml-dev libboost-dev zlib1g-dev
  # our audio library
  libcurl4-openssl-dev libpulse-dev
  libmpg123-dev libfaad-dev libogg-dev libvorbis-dev libopus-dev libspeexdsp-dev
  ca-certificates
  # the window
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-liberation
  # the window on a Wayland desktop (the checks run it under a headless weston)
  qt6-wayland weston python3-gi
  # running and testing on a machine without a desktop
  xvfb xauth x11-utils imagemagick openbox trayer xdotool
  iproute2 nftables
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber
  # desktop integration: package checks, the session bus
  desktop-file-utils appstream dpkg-dev debhelper lintian dbus-daemon libglib2.0-bin
  at-spi2-core python3-pyatspi python3-xlib tesseract-ocr
  # test servers
  icecast2 ffmpeg php-cli python3 python3-numpy
  # the servers and source clients stations run, for the engine's tests against them
  mpd liquidsoap ezstream
  openssl
  # the check-in service as deployed, its load benchmark, the clean-install check
  nginx php-fpm wrk debootstrap
  # a desktop's media-control client, for the bus interface's checks
  playerctl
  # load beside the long-playback benchmark
  stress-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
