#!/bin/sh
# Installs or updates this host as a velto-probe probe from the unpacked
# release directory: runs `velto-probe install` with the given flags (on an
# arm64 host the package's velto-probe.arm64, which takes the place of the
# amd64 program as it installs).
set -eu

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "error: install.sh must be run as root (try: sudo $0 $*)" >&2
  exit 1
fi
program="$here/velto-probe"
case $(uname -m) in
  aarch64|arm64) program="$here/velto-probe.arm64" ;;
esac
if [ ! -x "$program" ]; then
  echo "error: $program is missing or not executable; unpack the whole release package (one built for $(uname -m)) and run install.sh from it" >&2
  exit 1
fi
exec "$program" install "$@"
