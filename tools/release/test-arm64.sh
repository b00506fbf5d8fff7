#!/bin/sh
# The unit tests of the arm64 build under qemu-user:
# test-arm64.sh BUILD_DIR SKIPS
#
# The build's ctest runs every test program through qemu-aarch64-static with
# the arm64 root (tools/release/aarch64.cmake). SKIPS lists the tests that
# cannot run there, one a line: a pattern of test names (a regular
# expression matched against the whole name), a colon and the reason. Each
# is printed with the tests it stands for before the run; a pattern that
# matches no test fails, so the list cannot go stale.
set -eu

build=$1
skips=$2
patterns=""
nskipped=0
while IFS= read -r line; do
  case $line in ''|'#'*) continue ;; esac
  pattern=${line%%:*}
  reason=$(printf '%s' "${line#*:}" | sed 's/^ *//')
  names=$(ctest --test-dir "$build" -N -R "^($pattern)\$" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ -z "$names" ]; then
    echo "test-arm64: $skips: '$pattern' matches no test" >&2
    exit 1
  fi
  for name in $names; do
    echo "skipped under qemu: $name ($reason)"
    nskipped=$((nskipped + 1))
  done
  patterns="${patterns:+$patterns|}$pattern"
done <"$skips"

set -- --test-dir "$build" -j2 --output-on-failure --timeout 600
[ -n "$patterns" ] && set -- "$@" -E "^($patterns)\$"
total=$(ctest "$@" -N | sed -n 's/^Total Tests: //p')
echo "test-arm64: running $total tests under qemu-aarch64-static, $nskipped skipped"
ctest "$@"
