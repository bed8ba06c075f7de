#!/usr/bin/env bash
# Times `repotool repack` and `repotool rekey` on a repository of one file of
# VORREL_BENCH_MB MiB (default 1024, random bytes), for two repotool builds in
# the same run on the same tmpfs, one after the other (e.g. the build before a
# change and after it). Runs as root (mounts a tmpfs).
#
#   bench/repack_rekey.sh OLD_REPOTOOL NEW_REPOTOOL
#
# Each tool makes its own repository (flags 0x80) from the same input, then
# repacks it to 0x82 and changes its password; one line per figure, in seconds.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "error: run as root (mounts)"; exit 1; }
[ $# -eq 2 ] || { echo "usage: $0 OLD_REPOTOOL NEW_REPOTOOL"; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
size_mb=${VORREL_BENCH_MB:-1024}
# The input, the repository and a repack's new blocks beside the old ones.
tmpfs_mb=$((size_mb * 4 + 512))
dir=$(mktemp -d)
cleanup() {
  umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
  rmdir "$dir" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o "size=${tmpfs_mb}m" tmpfs "$dir"
head -c "$((size_mb << 20))" /dev/urandom >"$dir/input"
echo "old password" >"$dir/old-password"
echo "new password" >"$dir/new-password"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

for which in old new; do
  tool=$old
  [ "$which" = new ] && tool=$new
  repo="$dir/repo-$which"
  "$tool" init "$repo" --flags 0x80 --password-file "$dir/old-password" >/dev/null
  "$tool" put "$repo" /big "$dir/input" --password-file "$dir/old-password" >/dev/null
  repack=$(seconds "$tool" repack "$repo" --flags 0x82 --password-file "$dir/old-password")
  rekey=$(seconds "$tool" rekey "$repo" --password-file "$dir/old-password" --new-password-file "$dir/new-password")
  cmp <("$tool" get "$repo" /big --password-file "$dir/new-password") "$dir/input" ||
    { echo "error: $which: the file does not read back"; exit 1; }
  echo "$which repack ${size_mb} MiB: $repack s"
  echo "$which rekey ${size_mb} MiB: $rekey s"
  rm -rf "$repo"
done
