#!/bin/sh
# SHA256SUMS of a release: sums.sh DIR FILE... writes DIR/SHA256SUMS with the
# SHA-256 of each named file of DIR, one "<digest>  <name>" line each (the
# form `sha256sum -c` reads), sorted by name. Sign it with
# tools/release/sign sums --key KEY DIR/SHA256SUMS; a signature left from
# other sums is removed.
set -eu

dir=$1
shift
[ $# -gt 0 ] || { echo "sums: no files" >&2; exit 1; }
for f in "$@"; do
  [ -f "$dir/$f" ] || { echo "sums: $dir/$f missing" >&2; exit 1; }
done
sums=$(cd "$dir" && printf '%s\n' "$@" | LC_ALL=C sort -u | while read -r f; do sha256sum -- "$f"; done)
if [ -f "$dir/SHA256SUMS" ] && [ "$(cat "$dir/SHA256SUMS")" = "$sums" ]; then
  echo "$dir/SHA256SUMS"
  exit 0
fi
rm -f "$dir/SHA256SUMS.sig"
printf '%s\n' "$sums" >"$dir/SHA256SUMS.tmp"
mv "$dir/SHA256SUMS.tmp" "$dir/SHA256SUMS"
echo "$dir/SHA256SUMS"
