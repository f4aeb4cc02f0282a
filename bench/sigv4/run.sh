#!/bin/bash
# Microseconds (wall and CPU) per Signature Version 4 signature of one ListObjectsV2 request (the day's key
# cached), ours beside botocore's on the same input. Both must give the same Authorization.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/find-python-tools.sh"

ours=$("$build/bench/bin/nb_bench_sigv4" 300000)
read -r ours_us ours_cpu <<<"$(sed -n 1p <<<"$ours")"
echo "ours:     $ours_us us wall, $ours_cpu us CPU per signature"
if [ -z "$NB_PYTHON" ]; then
  echo "botocore: not found (no Python with botocore); no reference"
  exit 0
fi
theirs=$("$NB_PYTHON" "$here/botocore_bench.py" 20000)
read -r theirs_us theirs_cpu <<<"$(sed -n 1p <<<"$theirs")"
echo "botocore: $theirs_us us wall, $theirs_cpu us CPU per signature ($NB_PYTHON)"
if [ "$(sed -n 2p <<<"$ours")" = "$(sed -n 2p <<<"$theirs")" ]; then
  echo "same Authorization: yes"
else
  echo "same Authorization: NO"
  printf '  ours:     %s\n  botocore: %s\n' "$(sed -n 2p <<<"$ours")" "$(sed -n 2p <<<"$theirs")"
fi
awk -v a="$ours_us" -v b="$theirs_us" -v c="$ours_cpu" -v d="$theirs_cpu" \
  'BEGIN { printf "speed-up: %.1fx wall, %.1fx CPU\n", b / a, d / c }'
