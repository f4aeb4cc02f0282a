#!/bin/bash
# One helper request through HelperClient::run (registration status over the user bus, answered
# by a systemd manager stand-in) and the same request as raw frames, beside `bash -c true`, all
# against the real helper running a no-op script, in the same run. A private bus of its own.
set -euo pipefail
exec dbus-run-session -- "$1/bench/bin/helper_request_bench" "$1/bundle/bin/nimbrel-storage-helper"
