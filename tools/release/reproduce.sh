#!/bin/sh
# Builds the release twice and compares: reproduce.sh ARCH MAKE-ARGUMENTS...
# (make reproduce runs it; the arguments name the release key, as
# RELEASE_KEY=test or RELEASE_PUBKEY=<64 hex digits>).
#
# Two fresh clones of the commit checked out here, apart from this tree:
# the first at a short path under umask 022 at the present time, the second
# at a longer path under umask 077 with the clock moved 400 days on
# (faketime; without it the second build still runs minutes later). Each
# runs `make release ARCH=ARCH` by itself (the commit's time is its
# SOURCE_DATE_EPOCH). Then every artefact is compared byte for byte: the
# programs and the manual page of the release builds, SHA256SUMS and every
# package it lists. A difference names the first file that differs and
# keeps both clones for a look (diffoscope A B shows what differs and
# where); a success prints the SHA-256 of each artefact.
#
# REPRO_DIR: where the clones go (kept); by default a temporary directory,
# removed after a success. ARM64_ROOT: the arm64 root both builds use (its
# path does not reach the program). REPRO_MAKE: the make command run in
# each clone (default make).
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/../.." && pwd)
arch=$1
shift
commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "reproduce: warning: this tree has uncommitted changes; the clones build commit $commit without them" >&2
fi
if [ -n "${REPRO_DIR:-}" ]; then
  work=$REPRO_DIR
  keep=1
  rm -rf "$work/a" "$work/a-second-checkout-at-a-longer-path"
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/velto-reproduce.XXXXXX")
  keep=0
fi
work=$(CDPATH= cd -- "$work" && pwd)
first="$work/a"
second="$work/a-second-checkout-at-a-longer-path/of-the-same/velto-probe"
make_cmd=${REPRO_MAKE:-make}

# build DIR UMASK CLOCK...: a clone of the commit at DIR, then make release
# in it under that umask, run by CLOCK (a command prefix, or nothing).
build() {
  dir=$1 mask=$2
  shift 2
  (
    umask "$mask"
    mkdir -p "$(dirname "$dir")"
    git clone --quiet --no-checkout "$root" "$dir"
    git -C "$dir" checkout --quiet --detach "$commit"
    start=$(date +%s)
    # Nothing of this make's own settings reaches the clone's.
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u SOURCE_DATE_EPOCH -u RELEASE_KEY -u RELEASE_PUBKEY "$@" \
      $make_cmd --no-print-directory -C "$dir" release ARCH="$arch" ARM64_ROOT="${ARM64_ROOT:-$root/build/bookworm-arm64-root}" \
      $release_args >"$dir.log" 2>&1 || {
      tail -n 30 "$dir.log" >&2
      echo "reproduce: the build in $dir failed (log: $dir.log)" >&2
      exit 1
    }
    echo "reproduce: built $dir (umask $mask) in $(($(date +%s) - start)) s" >&2
  )
}

release_args="$*"
echo "reproduce: commit $commit, $arch, in $work" >&2
build "$first" 022
if command -v faketime >/dev/null; then
  # The clock only: files keep their true times, which make and ninja compare.
  build "$second" 077 env NO_FAKE_STAT=1 faketime -f +400d
else
  echo "reproduce: faketime not installed (tools/deps.sh repro): the second build runs at its own later time" >&2
  build "$second" 077
fi

# The artefacts: the release programs and manual page, SHA256SUMS and what it lists.
files="build-release/velto-probe build-release/velto-probe.8"
[ "$arch" = arm64 ] && files="$files build-release-arm64/velto-probe"
files="$files build/SHA256SUMS"
for f in $(cut -d' ' -f3 "$first/build/SHA256SUMS"); do files="$files build/$f"; done
differ=""
for f in $files; do
  if ! cmp -s "$first/$f" "$second/$f"; then
    differ="$differ $f"
  fi
done
if [ -n "$differ" ]; then
  set -- $differ
  echo "reproduce: FAILED: $1 differs between the two builds" >&2
  echo "  $first/$1" >&2
  echo "  $second/$1" >&2
  [ $# -gt 1 ] && echo "reproduce: also differ:${differ#* $1}" >&2
  echo "reproduce: diffoscope (Debian package diffoscope) shows what differs and where:" >&2
  echo "  diffoscope $first/$1 $second/$1" >&2
  exit 1
fi
for f in $files; do
  printf '%s  %s\n' "$(sha256sum <"$first/$f" | cut -d' ' -f1)" "$f"
done
echo "reproduce: ok: every artefact is the same in both builds" >&2
[ "$keep" = 1 ] || rm -rf "$work"
