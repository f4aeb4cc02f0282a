#!/bin/bash
# Microseconds per Signature Version 4 signature of one ListObjectsV2 request (the day's key
# cached), ours beside the bare SHA-256 work it needs and botocore's signer on the same input, each
# the best and the median of several trials. Both signers must give the same Authorization.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/find-python-tools.sh"

ours=$("$build/bench/bin/nb_bench_sigv4" 5000)
read -r same same_median <<<"$(sed -n 1p <<<"$ours")"
read -r fresh fresh_median <<<"$(sed -n 2p <<<"$ours")"
read -r floor floor_median <<<"$(sed -n 3p <<<"$ours")"
echo "ours, requests within one second: $same us best, $same_median us median per signature"
echo "ours, a new second every request: $fresh us best, $fresh_median us median"
echo "floor, SHA-256 work alone:        $floor us best, $floor_median us median"
if [ -z "$NB_PYTHON" ]; then
  echo "botocore: not found (no Python with botocore); no reference"
  exit 0
fi
theirs=$("$NB_PYTHON" "$here/botocore_bench.py" 2000)
read -r theirs_best theirs_median <<<"$(sed -n 1p <<<"$theirs")"
echo "botocore:                         $theirs_best us best, $theirs_median us median ($NB_PYTHON)"
if [ "$(sed -n 4p <<<"$ours")" = "$(sed -n 2p <<<"$theirs")" ]; then
  echo "same Authorization: yes"
else
  echo "same Authorization: NO"
  printf '  ours:     %s\n  botocore: %s\n' "$(sed -n 4p <<<"$ours")" "$(sed -n 2p <<<"$theirs")"
fi
awk -v a="$same" -v b="$theirs_best" -v c="$fresh" \
  'BEGIN { printf "speed-up over botocore (best): %.1fx within one second, %.1fx with a new second\n", b / a, b / c }'
