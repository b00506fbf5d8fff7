#!/bin/sh
# Builds the release package build/velto-probe_v<version>_linux.tar.gz from a
# built tree: package.sh BUILD_DIR [OUT_DIR [ARM64_DIR]] (the package goes to
# OUT_DIR, by default BUILD_DIR). When ARM64_DIR holds a built arm64 program
# (make release ARCH=arm64), the package carries it as velto-probe.arm64
# beside the amd64 program; its version is read under qemu-aarch64-static
# with the arm64 root (ARM64_ROOT, by default build/bookworm-arm64-root).
#
# A program that trusts the test release key (tests/release, private half
# public) is packaged only when RELEASE_KEY=test asks for it, and then as
# velto-probe_v<version>_linux-testkey.tar.gz, with a warning.
#
# The same programs give the same package, byte for byte: entries sorted by
# name, owned by 0:0, with fixed modes and the time SOURCE_DATE_EPOCH (make
# sets it to the commit's time; without it, that of VERSION), and gzip
# without a name or time of its own.
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
build=${1:-build}
outdir=${2:-$build}
version=$(tr -d ' \n' <"$root/VERSION")
bin="$build/velto-probe"
[ -x "$bin" ] || { echo "package: $bin not built" >&2; exit 1; }
built=$(VELTO_HOME=/nonexistent "$bin" version)
[ "$built" = "$version" ] || {
  echo "package: $bin reports $built, VERSION says $version: make release builds it again (a VELTO_VERSION given to CMake stays)" >&2
  exit 1
}
arm64=""
if [ -n "${3:-}" ] && [ -e "$3/velto-probe" ]; then
  arm64="$3/velto-probe"
  arm64_root=${ARM64_ROOT:-$root/build/bookworm-arm64-root}
  readelf -h "$arm64" | grep -q 'Machine: *AArch64' || { echo "package: $arm64 is not an arm64 program" >&2; exit 1; }
  built=$(VELTO_HOME=/nonexistent qemu-aarch64-static -L "$arm64_root" "$arm64" version) ||
    { echo "package: $arm64 does not run under qemu-aarch64-static -L $arm64_root" >&2; exit 1; }
  [ "$built" = "$version" ] || { echo "package: $arm64 reports $built, VERSION says $version" >&2; exit 1; }
fi

mark=$("$root/tools/release/key-mark.sh" package "$bin" ${arm64:+"$arm64"})

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top="$stage/velto-probe"
mkdir -p "$top/systemd" "$top/sysctl" "$top/docs"
epoch=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$root/VERSION")}
strip --strip-debug -o "$top/velto-probe" "$bin"
if [ -n "$arm64" ]; then
  aarch64-linux-gnu-strip --strip-debug -o "$top/velto-probe.arm64" "$arm64"
fi
printf '%s\n' "$version" >"$top/VERSION"
files="$root/tools/release/files"
install -m 755 "$files/install.sh" "$top/install.sh"
man="$build/velto-probe.8"
[ -f "$man" ] || { echo "package: $man not built (the manpage target)" >&2; exit 1; }
install -m 644 "$files/README.md" "$top/README.md"
install -m 644 "$root/docs/configuration.md" "$top/docs/configuration.md"
install -m 644 "$man" "$top/docs/velto-probe.8"
# Bash completion: docs/ is installed and kept by updates with the rest.
install -m 644 "$root/tools/completion/velto-probe.bash" "$top/docs/velto-probe.bash"
install -m 644 "$files/CHANGELOG.md" "$top/CHANGELOG.md"
install -m 644 "$files/config.yaml" "$top/config.yaml"
install -m 644 "$files/velto-probe.service" "$files/velto-agentd.service" "$top/systemd/"
install -m 644 "$files/90-velto.conf" "$top/sysctl/"
out="$outdir/velto-probe_v${version}_linux${mark}.tar.gz"
# Modes of their own, whatever the umask: programs 755, the rest 644.
find "$top" -type d -exec chmod 755 {} +
find "$top" -type f -exec chmod 644 {} +
chmod 755 "$top/velto-probe" "$top/install.sh"
[ -z "$arm64" ] || chmod 755 "$top/velto-probe.arm64"
LC_ALL=C tar -C "$stage" --format=gnu --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  -cf - velto-probe | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
echo "$out"
