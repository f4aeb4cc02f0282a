#!/bin/bash
# Mount-log appends (lock, size check, rotation) of a generated ~52 MB log, beside plain write(2)
# of the same lines, in the same run.
set -euo pipefail
"$1/bench/bin/nb_bench_mount_log"
