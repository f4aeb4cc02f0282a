#!/bin/bash
# A restore's cost through a real WebDAV drive: `sites-archive.sh pull` of a 2,000-file tree
# (4 KiB each) served by `rclone serve webdav` and mounted with `rclone mount`, beside the
# reference measured in the same run: `cp -R --preserve=timestamps` of the same tree out of the
# drive (what `cp -a` keeps there: the drive has no ACLs), which reads each file once and checks
# nothing. Needs root (private namespaces) and rclone; uses the archive
# tests' fixture (tests/fixtures/app/archive-webdav-drive.sh).
#
#   ARCHIVE_BENCH_FILES    files in the tree (2000)
#   ARCHIVE_BENCH_ROUNDS   runs of each, alternately (3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
out=$(bash "$source_dir/tests/fixtures/app/archive-webdav-drive.sh" "$source_dir/scripts/bundle" bench) || {
  status=$?
  [ "$status" = 77 ] && { echo "  skipped: ${out#skip: }"; exit 0; }
  echo "$out" >&2
  exit "$status"
}
python3 - "$out" <<'PY'
import statistics, sys
runs = {"cp": [], "pull": []}
for line in sys.argv[1].splitlines():
    key, _, value = line.partition(": ")
    name = key.split(".")[0]
    if name in runs:
        if not value:
            sys.exit(f"{key} failed")
        start, end = map(float, value.split())
        runs[name].append(end - start)
cp, pull = statistics.median(runs["cp"]), statistics.median(runs["pull"])
print(f"  sites-archive.sh pull   {pull:7.2f} s   (median of {len(runs['pull'])})")
print(f"  cp -R (reference)       {cp:7.2f} s   (median of {len(runs['cp'])})")
print(f"  ratio                   {pull / cp:7.2f}x")
PY
