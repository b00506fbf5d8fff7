#!/bin/sh
# The arm64 Debian 12 root that the arm64 release is built against and its
# tests run in: arm64-root.sh [ROOT] (default build/bookworm-arm64-root).
#
# Made once and cached (made again only when the list of packages below
# changes): debootstrap's first stage (--foreign: it runs no arm64 program)
# fetches the base system and the development packages of the build, and
# every fetched package is then unpacked into the root. The root is a file
# tree only, a sysroot for the cross compiler and the -L directory of
# qemu-aarch64-static: no package is configured and nothing in it ever runs
# as a system.
set -eu

root_dir=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
root=${1:-$root_dir/build/bookworm-arm64-root}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The -dev packages of the build (CMakeLists.txt) and the C and C++
# development files the cross compiler finds under --sysroot.
devpkgs=libc6-dev,libstdc++-12-dev,libcurl4-openssl-dev,libssl-dev,nlohmann-json3-dev
devpkgs=$devpkgs,libyaml-cpp-dev,libre2-dev,zlib1g-dev,libarchive-dev,libexpected-dev
devpkgs=$devpkgs,libfmt-dev,libgtest-dev,libgmock-dev,libboost1.81-dev

# The root is made again when the list of packages changed.
[ "$(cat "$root/.complete" 2>/dev/null)" = "$devpkgs" ] && exit 0
echo "arm64-root: making the arm64 Debian 12 root in $root (once)"
log="$root.log"
rm -rf "$root.tmp"
mkdir -p "$(dirname "$root")"
debootstrap --arch=arm64 --foreign --variant=minbase --include="$devpkgs" \
  --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
  bookworm "$root.tmp" "$mirror" >"$log" 2>&1 || {
  tail -n 20 "$log" >&2
  exit 1
}
# Unpacked over debootstrap's merged /usr: directory symlinks (lib -> usr/lib)
# stay as they are.
for deb in "$root.tmp"/var/cache/apt/archives/*.deb; do
  dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$root.tmp" -f -
done
# Absolute links (libz.so -> /lib/...) would point into the build host: each
# becomes relative, inside the root.
find "$root.tmp/usr" -type l -lname '/*' | while read -r link; do
  target="$root.tmp$(readlink "$link")"
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$target")" "$link"
done
rm -rf "$root"
mv "$root.tmp" "$root"
printf '%s\n' "$devpkgs" >"$root/.complete"
