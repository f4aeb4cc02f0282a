#!/bin/bash
# One helper request through HelperClient::run (registration status over the user bus, answered
# by a systemd manager stand-in) and the same request as raw frames, beside `bash -c true`, all
# against the real helper running a no-op script, in the same run. A private bus of its own.
#
# Each request crosses several processes and threads, so on a machine busy with other work the
# figures mostly measure waiting for a CPU. NB_BENCH_REALTIME=1 (as root) runs the whole set-up
# under a real-time policy, which measures the requests themselves.
set -euo pipefail
rt=()
if [ "${NB_BENCH_REALTIME:-}" = 1 ]; then rt=(chrt -f 20); fi
# (The private bus daemon's complaint about its descriptor limit is dropped.)
"${rt[@]}" dbus-run-session -- "$1/bench/bin/helper_request_bench" "$1/bundle/bin/nimbrel-storage-helper" \
  2> >(grep -v "Failed to set fd limit" >&2)
