#!/bin/bash
# GET /status per second with 32 concurrent clients (ab, one request per connection as the panel
# client makes them) against our server with the live data source, beside a minimal asio
# responder measured the same way; then parseRequest beside a plain copy of the same bytes.
set -euo pipefail
build=$1
bench=$build/bench/bin/panel_bench
requests=${PANEL_BENCH_REQUESTS:-100000}

if ! command -v ab >/dev/null; then
    echo "panel: ab (apache2-utils) is not installed" >&2
    exit 1
fi

# Starts `panel_bench MODE` with a pipe on its standard input (closing it stops the server) and
# prints the requests per second ab measures against it.
measure() {
    local mode=$1 port rps
    coproc SERVER { exec "$bench" "$mode"; }
    read -r port <&"${SERVER[0]}"
    ab -q -n "$requests" -c 32 "http://127.0.0.1:$port/status" >"$tmp/ab-$mode" 2>&1 || true
    local input=${SERVER[1]}
    eval "exec $input>&-"
    wait "$SERVER_PID" || true
    rps=$(awk '/^Requests per second/ {print $4}' "$tmp/ab-$mode")
    failed=$(awk '/^Failed requests/ {print $3}' "$tmp/ab-$mode")
    echo "${rps:-?} ${failed:-?}"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
read -r ours oursFailed < <(measure serve)
read -r reference referenceFailed < <(measure reference)
echo "GET /status, 32 concurrent clients, $requests requests: $ours requests/s (failed: $oursFailed)" \
     "(reference: minimal asio responder $reference requests/s, failed: $referenceFailed)"
"$bench" parse
