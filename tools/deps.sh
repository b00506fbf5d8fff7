#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need. Runs `apt-get update` only when something is missing; a second run
# finds everything in place and does nothing.
#
# With an argument it installs instead the packages of a heavier release
# target, which `make test` does not need:
#   deb    debhelper and lintian (make deb)
#   check  debootstrap and the Debian archive keyring (make release-check)
#   arm64  the aarch64 cross toolchain, qemu-user and debootstrap (make
#          release ARCH=arm64, make test-arm64)
#   repro  faketime, for the second build of make reproduce
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libexpected-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libre2-dev
  zlib1g-dev libarchive-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist python3-yaml
  scdoc groff-base binutils
  iproute2 nftables mtr-tiny iperf3 fping procps
  clang libclang-rt-14-dev
  nginx-light nsd
  libboost1.81-dev openssl
  chromium chromium-driver python3-selenium libjs-dygraphs
)
case ${1:-} in
  "") ;;
  deb) PKGS=(debhelper lintian fakeroot) ;;
  check) PKGS=(debootstrap debian-archive-keyring) ;;
  repro) PKGS=(faketime git) ;;
  arm64) PKGS=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static debootstrap debian-archive-keyring) ;;
  *) echo "usage: $0 [deb|check|arm64|repro]" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$st" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages (${missing[*]}); run 'make deps' as root" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Packages that ship daemons must not start them on the build host.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod 755 "$policy"; made_policy=1
fi
trap '[[ $made_policy -eq 1 ]] && rm -f "$policy"' EXIT
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
