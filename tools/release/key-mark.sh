#!/bin/sh
# The file-name mark of a package whose program trusts the test release key:
# key-mark.sh WHAT PROGRAM... prints "-testkey" when a program holds the key
# of tests/release (whose private half is public) and RELEASE_KEY=test asked
# for such a package, with a warning on standard error; nothing for programs
# built with another key; refuses (status 1) a test-key program otherwise.
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
what=$1
shift
testkey=$(tr -d ' \n' <"$root/tests/release/test_release_key.pub")
for program in "$@"; do
  grep -aqF "$testkey" "$program" || continue
  if [ "${RELEASE_KEY:-}" != test ]; then
    echo "$what: $program trusts the test release key, whose private half is public; build with RELEASE_PUBKEY=<the release signing key>, or pass RELEASE_KEY=test for a package marked testkey (not for deployment)" >&2
    exit 1
  fi
  echo "$what: warning: $program trusts the TEST release key: the package is marked testkey and is not for deployment" >&2
  echo "-testkey"
  exit 0
done
