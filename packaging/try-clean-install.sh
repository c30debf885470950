#!/usr/bin/env bash
# Installs the production package on a clean Debian 12 chroot and runs it there against
# the check-in service under nginx (the CTest test package.clean_install, by hand):
#
#   packaging/try-clean-install.sh BUILD_DIR      # e.g. build/release; as root
#
# The package is built first into BUILD_DIR/deb (packaging/build-deb.sh, with BUILD_DIR's
# host and key settings); BUILD_DIR/clean-install keeps the chroot's tarball, the
# downloaded packages and the screenshots.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
KESTRUNE_PRODUCTION_HOST=$(setting KESTRUNE_PRODUCTION_HOST) KESTRUNE_REPLY_KEY=$(setting KESTRUNE_REPLY_KEY) \
  KESTRUNE_SITE_URL=$(setting KESTRUNE_SITE_URL) KESTRUNE_DEVELOPMENT_HOST=$(setting KESTRUNE_DEVELOPMENT_HOST) \
  "$source_dir/packaging/build-deb.sh" "$build/deb"
deb=$(ls "$build"/deb/kestrune_*.deb)
exec /usr/bin/python3 "$source_dir/tests/desktop/check_clean_install.py" \
  --build "$build" --source "$source_dir" --work "$build/clean-install" --deb "$deb"
