#!/bin/sh
# Builds the Debian package OUT_DIR/velto-probe_<version>_<arch>.deb from a
# release build: build.sh RELEASE_DIR OUT_DIR [ARCH] (amd64, or arm64 from the
# cross build in build-release-arm64).
# The package is made with debhelper from debian/ in a staging copy under
# build-deb/ (a directory of its own per run, removed after a success), then checked with lintian (errors fail; kept warnings are
# explained in debian/velto-probe.lintian-overrides). A program that trusts
# the test release key is packaged only with RELEASE_KEY=test, as
# velto-probe_<version>_<arch>-testkey.deb (tools/release/key-mark.sh).
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
rel=$(CDPATH= cd -- "$1" && pwd)
mkdir -p "$2"
out=$(CDPATH= cd -- "$2" && pwd)
arch=${3:-amd64}
version=$(tr -d ' \n' <"$root/VERSION")
case $arch in
  amd64) strip=strip elf="x86-64" ;;
  arm64) strip=aarch64-linux-gnu-strip elf="aarch64" ;;
  *) echo "deb: no $arch build to package" >&2; exit 1 ;;
esac
for f in velto-probe velto-probe.8; do
  [ -f "$rel/$f" ] || { echo "deb: $rel/$f not built (make release ARCH=$arch)" >&2; exit 1; }
done
# The program in the package is for the package's processor.
readelf -h "$rel/velto-probe" | grep -qi "machine:.*$elf" || {
  echo "deb: $rel/velto-probe is not an $arch program" >&2
  exit 1
}

mark=$("$root/tools/release/key-mark.sh" deb "$rel/velto-probe")

mkdir -p "$root/build-deb"
work=$(mktemp -d "$root/build-deb/$arch.XXXXXX")
src="$work/velto-probe-$version"
mkdir -p "$src/staged"
cp -r "$root/debian" "$src/debian"
files="$root/tools/release/files"
cp "$files/velto-probe.service" "$src/debian/velto-probe.service"
cp "$files/velto-agentd.service" "$src/debian/velto-probe.velto-agentd.service"
"$strip" --strip-debug -o "$src/staged/velto-probe" "$rel/velto-probe"
printf '%s\n' "$version" >"$src/staged/VERSION"
cp "$rel/velto-probe.8" "$src/staged/velto-probe.8"
# The same layout in /opt/velto-probe as the release package: the operator
# README, the settings reference, and the unit and kernel files that
# `velto-probe install` puts in place.
mkdir -p "$src/staged/docs" "$src/staged/systemd" "$src/staged/sysctl"
cp "$files/README.md" "$src/staged/README.md"
cp "$root/docs/configuration.md" "$src/staged/docs/configuration.md"
cp "$files/velto-probe.service" "$files/velto-agentd.service" "$src/staged/systemd/"
cp "$files/90-velto.conf" "$src/staged/sysctl/"
mkdir -p "$src/staged/completion"
cp "$root/tools/completion/velto-probe.bash" "$src/staged/completion/velto-probe"
# The time of the commit (SOURCE_DATE_EPOCH, which make sets) dates the
# changelog, and dpkg takes it for every file's time: the same tree gives
# the same package, byte for byte (debhelper sets the modes, dpkg-deb
# sorts the entries and gives them to root).
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/VERSION")}
export SOURCE_DATE_EPOCH=$epoch
when=$(LC_ALL=C date -u -R -d "@$epoch")
cat >"$src/debian/changelog" <<END
velto-probe ($version) stable; urgency=medium

  * Release $version.

 -- VeltoNet probe team <probes@veltonet.example>  $when
END

(cd "$src" && dpkg-buildpackage -b -us -uc --host-arch="$arch" >"$work/build.log" 2>&1) || {
  tail -n 30 "$work/build.log" >&2
  echo "deb: dpkg-buildpackage failed (log: $work/build.log)" >&2
  exit 1
}
deb="velto-probe_${version}_${arch}.deb"
cp "$work/$deb" "$out/${deb%.deb}$mark.deb"
lintian --fail-on error "$out/${deb%.deb}$mark.deb" >&2
rm -rf "$work"
echo "$out/${deb%.deb}$mark.deb"
