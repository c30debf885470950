#!/usr/bin/env bash
# Installs the production package on a clean Debian 12 chroot and runs it there against
# the check-in service under nginx (the CTest test package.clean_install, by hand):
#
#   packaging/try-clean-install.sh BUILD_DIR      # e.g. build/release; as root
#
# BUILD_DIR/clean-install keeps the chroot's tarball, the downloaded packages and the
# screenshots.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$source_dir/tests/desktop/check_clean_install.py" \
  --build "$build" --source "$source_dir" --work "$build/clean-install"
