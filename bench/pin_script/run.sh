#!/bin/bash
# The pin script's own cost: `drive-pin.sh pin FILE 1` on a drive served by the juicefs stand-in
# (tests/fixtures/mount/juicefs), beside the reference measured in the same run: the stand-in's
# `juicefs warmup FILE` run directly, which is the work the script hands over to. Needs root for a
# private mount namespace (the stand-in serves the drive through FUSE) and rclone.
#
#   PIN_SCRIPT_RUNS   runs of each (200)
#   PIN_SCRIPT        the pin script (the source tree's scripts/bundle/drive-pin.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
runs=${PIN_SCRIPT_RUNS:-200}
script=${PIN_SCRIPT:-$source_dir/scripts/bundle/drive-pin.sh}
juicefs=$source_dir/tests/fixtures/mount/juicefs/juicefs

if [ "${1:-}" != __inside ]; then
  if [ "$(id -u)" != 0 ] || ! command -v rclone >/dev/null; then
    echo "  skipped: needs root (a private mount namespace) and rclone"
    exit 0
  fi
  exec unshare -m -p --fork --kill-child --mount-proc --propagation private \
    bash "$0" __inside
fi

work=$(mktemp -d)
mp=$work/NimbrelDrive
export HOME=$work/home NB_FSKIT_MOUNT=$mp NB_JUICEFS=$juicefs
export NB_TEST_JUICEFS_RECORD=$work/juicefs.record NB_TEST_JUICEFS_SOURCE=$work/source
trap '"$juicefs" umount --force "$mp" >/dev/null 2>&1; rm -rf "$work"' EXIT
mkdir -p "$HOME/.nimbrel-storage" && chmod 700 "$HOME/.nimbrel-storage"
mkdir -p "$NB_TEST_JUICEFS_SOURCE"
head -c 4096 /dev/urandom >"$NB_TEST_JUICEFS_SOURCE/one.bin"
"$juicefs" format "sqlite3://$work/meta.db" nbbench 2>/dev/null
"$juicefs" mount "sqlite3://$work/meta.db" "$mp" -d --log "$work/juicefs.log" >/dev/null 2>&1 || {
  echo "  failed: the juicefs stand-in did not mount; its log ends with:"
  tail -n 3 "$work/juicefs.log"
  exit 1
}
file=$mp/one.bin

# Milliseconds per run of the command, over $runs runs, the first one not counted.
per_run() {
  "$@" >/dev/null 2>&1 || { echo "  failed: $*" >&2; return 1; }
  local start=$EPOCHREALTIME i
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1; done
  awk -v s="$start" -v e="$EPOCHREALTIME" -v n="$runs" 'BEGIN { printf "%.1f", (e - s) * 1000 / n }'
}

ours=$(per_run /bin/bash "$script" pin "$file" 1)
reference=$(per_run "$juicefs" warmup "$file")
echo "  drive-pin.sh pin of one file: $ours ms per run ($runs runs)"
echo "  reference: juicefs warmup of the same file run directly: $reference ms per run" \
     "($(awk -v a="$ours" -v b="$reference" 'BEGIN { printf "%.2f", a / b }')x;" \
     "load: $(cut -d' ' -f1-3 /proc/loadavg))"
