#!/bin/bash
# Job starts of the pin manager: the rate of the last 1,000 of 100,000 starts beside the rate of
# the first 1,000 of the same round, in five rounds, and the median of their ratios.
#
#   JOB_START_BENCH_JOBS     job starts per round (100000)
#   JOB_START_BENCH_ROUNDS   rounds (5)
set -euo pipefail
exec "$1/bench/bin/job_start_bench" "${JOB_START_BENCH_JOBS:-100000}" \
    "${JOB_START_BENCH_ROUNDS:-5}"
