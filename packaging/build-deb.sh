#!/usr/bin/env bash
# Builds the Debian package (debian/, debhelper) from a copy of the sources, so that
# the source tree gets none of debhelper's build folders and files:
#
#   packaging/build-deb.sh OUT        # as any user with the build dependencies
#
# OUT/src is the copy (the tracked and untracked files that git does not ignore, or the
# whole tree but build/ when it is no git checkout); OUT gets the source package
# (kestrune_<version>.dsc and .tar.xz), kestrune_<version>_<arch>.deb, its -dbgsym
# package, .buildinfo and .changes.
# KESTRUNE_PRODUCTION_HOST, KESTRUNE_DEVELOPMENT_HOST, KESTRUNE_SITE_URL and
# KESTRUNE_REPLY_KEY in the environment set those build settings (debian/rules);
# KESTRUNE_DEB_JOBS the compile jobs (4).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:?usage: $0 OUT}"
out=$(cd "$1" && pwd)
rm -rf "$out/src"
rm -f "$out"/kestrune*.deb "$out"/kestrune*.changes "$out"/kestrune*.buildinfo "$out"/kestrune*.dsc "$out"/kestrune*.tar.*
mkdir "$out/src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard --deduplicate |
     tar --null --ignore-failed-read -T - -cf -) | tar -C "$out/src" -xf -
else
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$out/src" -xf -
fi
cd "$out/src"
dpkg-buildpackage --build=full --no-sign -j"${KESTRUNE_DEB_JOBS:-4}"
