#!/bin/bash
# GET /status per second with 32 connections in flight (panel_load: one request per connection as
# the panel client makes them) against our server with the live data source, beside a minimal
# asio responder measured the same way, in alternating rounds; then one request at a time
# (panel_latency: p50 and p99 of a request, requests per second) against both, also in alternating
# rounds; then parseRequest beside a plain copy of the same bytes.
#
#   PANEL_BENCH_REQUESTS     requests per round with 32 in flight (100000)
#   PANEL_BENCH_SEQUENTIAL   requests per round one at a time (20000)
#   PANEL_BENCH_ROUNDS       rounds per server (3)
#   PANEL_BENCH_THREADS      client threads sharing the 32 connections (4)
set -euo pipefail
build=$1
bench=$build/bench/bin/panel_bench
load=$build/bench/bin/panel_load
latency=$build/bench/bin/panel_latency
sequential=${PANEL_BENCH_SEQUENTIAL:-20000}
requests=${PANEL_BENCH_REQUESTS:-100000}
rounds=${PANEL_BENCH_ROUNDS:-3}
threads=${PANEL_BENCH_THREADS:-4}

# Starts `panel_bench MODE` with a pipe on its standard input (closing it stops the server) and
# prints what the client (panel_load, or panel_latency when the second argument says so)
# measures against it.
measure() {
    local mode=$1 client=${2:-load} port result
    coproc SERVER { exec "$bench" "$mode"; }
    read -r port <&"${SERVER[0]}"
    if [ "$client" = latency ]; then
        result=$("$latency" "$port" "$sequential" || echo "? ? ? ? ?")
    else
        result=$("$load" "$port" "$requests" 32 "$threads" || echo "? ? ?")
    fi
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
echo "GET /status one request at a time, $sequential requests per round (load:" \
     "$(cut -d' ' -f1-3 /proc/loadavg))"
for ((round = 1; round <= rounds; round++)); do
    read -r p50 p99 rate complete failed < <(measure serve latency)
    read -r refP50 refP99 refRate refComplete refFailed < <(measure reference latency)
    echo "  round $round: p50 $p50 us, p99 $p99 us, $rate requests/s ($complete complete," \
         "$failed failed) (reference: minimal asio responder p50 $refP50 us, p99 $refP99 us," \
         "$refRate requests/s, $refComplete complete, $refFailed failed)"
done
"$bench" parse
