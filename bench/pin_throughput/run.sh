#!/bin/bash
# Pins through the panel interface (the real panel server, pin manager and settings store) beside
# the same pin script run as many times by xargs at the same concurrency, in one run: the rate at
# 1,000, 5,000 and 10,000 pinned; RSS at an idle start, after the run, a few seconds later and at
# its highest, beside the memory goal (twice the idle RSS plus the saved list; the clients run in a
# process of their own); the lag between a pin's end and the settings write that holds it.
#
# With PIN_THROUGHPUT_APP=1 the same pins go to the application program itself (app.sh: its RSS,
# with Qt, beside the memory goal, and the pin rate; needs root for a mount namespace) instead of
# the pin stack alone.
#
#   PIN_THROUGHPUT_APP      1: measure the application program (app.sh), not the stack alone
#   PIN_THROUGHPUT_PINS     pins (10000)
#   PIN_THROUGHPUT_SCRIPT   the pin script (a quick one of this folder; the bundle's drive-pin.sh
#                           needs its juicefs stand-in)
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
pins=${PIN_THROUGHPUT_PINS:-10000}
script=${PIN_THROUGHPUT_SCRIPT:-$here/quick-pin.sh}
concurrency=32

if [ "${PIN_THROUGHPUT_APP:-}" = 1 ]; then
  bash "$here/app.sh" "$build" "$pins" "$concurrency" "$script"
else
  "$build/bench/bin/pin_throughput_bench" "$script" "$pins" "$concurrency"
fi

# The reference: the script alone, the same number of runs with the same concurrency.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s.%N)
seq "$pins" | xargs -P "$concurrency" -I{} "$script" pin "$work/item-{}" 50 >/dev/null
end=$(date +%s.%N)
echo "  reference: the same script by xargs -P $concurrency, $pins runs:" \
     "$(awk -v n="$pins" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')" \
     "runs/s" \
     "(load: $(cut -d' ' -f1-3 /proc/loadavg))"
