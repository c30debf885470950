#!/bin/sh
# Serves the reference check-in script on 127.0.0.1 until killed:
#   server/serve.sh <port> [settings-file]
# The player's development base is then http://127.0.0.1:<port>/kestrune.example.net/kestrune/e/
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
port=${1:?usage: serve.sh <port> [settings-file]}
if [ $# -ge 2 ]; then
    KESTRUNE_CHECKIN_SETTINGS=$(realpath "$2")
    export KESTRUNE_CHECKIN_SETTINGS
fi
exec php -S "127.0.0.1:$port" -t "$dir"
