#!/bin/bash
# GET /status per second with 32 connections in flight (panel_load: one request per connection as
# the panel client makes them) against our server with the live data source, beside a minimal
# asio responder measured the same way, in alternating rounds; then parseRequest beside a plain
# copy of the same bytes.
#
#   PANEL_BENCH_REQUESTS   requests per round (100000)
#   PANEL_BENCH_ROUNDS     rounds per server (3)
#   PANEL_BENCH_THREADS    client threads sharing the 32 connections (4)
set -euo pipefail
build=$1
bench=$build/bench/bin/panel_bench
load=$build/bench/bin/panel_load
requests=${PANEL_BENCH_REQUESTS:-100000}
rounds=${PANEL_BENCH_ROUNDS:-3}
threads=${PANEL_BENCH_THREADS:-4}

# Starts `panel_bench MODE` with a pipe on its standard input (closing it stops the server) and
# prints what panel_load measures against it: requests per second, complete replies, failures.
measure() {
    local mode=$1 port result
    coproc SERVER { exec "$bench" "$mode"; }
    read -r port <&"${SERVER[0]}"
    result=$("$load" "$port" "$requests" 32 "$threads" || echo "? ? ?")
    local input=${SERVER[1]}
    eval "exec $input>&-"
    wait "$SERVER_PID" || true
    echo "$result"
}

echo "GET /status, 32 connections in flight, $requests requests per round, $threads client" \
     "threads (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for ((round = 1; round <= rounds; round++)); do
    read -r ours oursComplete oursFailed < <(measure serve)
    read -r reference referenceComplete referenceFailed < <(measure reference)
    echo "  round $round: $ours requests/s ($oursComplete complete, $oursFailed failed)" \
         "(reference: minimal asio responder $reference requests/s, $referenceComplete" \
         "complete, $referenceFailed failed)"
done
"$bench" parse
