#!/bin/sh
# The release on Debian 13: release-check.sh RELEASE_DIR DEB
#
# Makes (once; cached in build/trixie-root) a Debian 13 root from Debian's
# mirror with only the runtime packages the release needs, then, inside it
# and in private mount and network namespaces, runs the release program
# (version, diag, one service cycle against the development center on
# loopback: tools/release/release_check.py) and installs and removes the
# Debian package.
set -eu

root_dir=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
rel=$1
deb=$2
cache="$root_dir/build/trixie-root"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The shared libraries of the release under their Debian 13 names, and the
# programs the probe runs.
runtime=libc6,libssl3t64,libcurl4t64,libarchive13t64,zlib1g,ca-certificates,mtr-tiny,iperf3,nftables,iproute2

if [ ! -e "$cache/.complete" ]; then
  echo "release-check: making the Debian 13 root in $cache (once)"
  rm -rf "$cache.tmp"
  mkdir -p "$(dirname "$cache")"
  debootstrap --variant=minbase --include="$runtime" \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    trixie "$cache.tmp" "$mirror" >"$root_dir/build/trixie-debootstrap.log" 2>&1 || {
    tail -n 20 "$root_dir/build/trixie-debootstrap.log" >&2
    exit 1
  }
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
  touch "$cache/.complete"
fi

exec unshare --mount --net --propagation private --fork \
  /usr/bin/python3 "$root_dir/tools/release/release_check.py" --root "$cache" --program "$rel/velto-probe" --deb "$deb"
