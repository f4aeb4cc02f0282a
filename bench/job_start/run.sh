#!/bin/bash
# Job starts of the pin manager: the rate of the last 1,000 of 100,000 starts beside the rate of
# the first 1,000, in one run.
#
#   JOB_START_BENCH_JOBS   job starts in all (100000)
set -euo pipefail
exec "$1/bench/bin/job_start_bench" "${JOB_START_BENCH_JOBS:-100000}"
