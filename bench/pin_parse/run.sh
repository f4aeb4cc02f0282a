#!/bin/bash
# parseCheckOutput on a 10 MB pin-script output whose summary line comes last, beside a plain
# memchr scan of the same text's lines measured in the same run.
set -euo pipefail
"$1/bench/bin/nb_bench_pin_parse"
