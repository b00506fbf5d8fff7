#!/bin/sh
# Installs or updates this host as a velto-probe probe from the unpacked
# release directory: runs `velto-probe install` with the given flags.
set -eu

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "error: install.sh must be run as root (try: sudo $0 $*)" >&2
  exit 1
fi
if [ ! -x "$here/velto-probe" ]; then
  echo "error: $here/velto-probe is missing or not executable; unpack the whole release package and run install.sh from it" >&2
  exit 1
fi
exec "$here/velto-probe" install "$@"
