#!/bin/bash
# Totals of a 50,000-object bucket (50 pre-rendered ListObjectsV2 pages from the scripted server,
# so the server's own cost stays small): ours beside `aws s3 ls --recursive --summarize` and
# `rclone size` against the same server. Median wall time of several runs each.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/../sigv4/find-python-tools.sh"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -- "-$server_pid" 2>/dev/null || kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/config.json" <<JSON
{"mode": "listing", "pages": 50, "perPage": 1000, "size": 1234, "portFile": "$work/port"}
JSON
setsid python3 "$root/tests/fixtures/accounts/scripted_server.py" "$work/config.json" \
  </dev/null >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
endpoint="http://127.0.0.1:$port"
echo "bucket: 50,000 objects of 1234 bytes in 50 pages at $endpoint"

# Median of the times (ms) given as arguments.
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# Runs a command 3 times, prints its median wall time in ms; its output of the last run is kept.
time_command() {
  local times=() start end
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >"$work/out" 2>&1 || { echo failed; return; }
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
  done
  median "${times[@]}"
}

# Prints a reference's time and the summary lines (matching $3) of its last run, then our speed-up.
report() {
  local label=$1 ms=$2 summary
  summary=$(grep -E "$3" "$work/out" | tr -s ' ' | tr '\n' ' ')
  echo "$label ${ms} ms  ($summary)"
  if [ "$ms" = failed ]; then tail -3 "$work/out"; fi
  awk -v a="$ours_ms" -v b="$ms" 'BEGIN { printf "  speed-up: %.1fx\n", b / a }'
}

read -r ours_ms objects bytes requests < <("$build/bench/bin/nb_bench_usage" "$endpoint" bucket 5)
echo "ours:        ${ours_ms} ms  ($objects objects, $bytes bytes, $requests requests)"

export AWS_ACCESS_KEY_ID=AK AWS_SECRET_ACCESS_KEY=SK AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
if [ -n "$NB_AWS" ]; then
  aws_ms=$(time_command "$NB_AWS" s3 ls s3://bucket --recursive --summarize --endpoint-url "$endpoint")
  report "aws s3 ls:  " "$aws_ms" "Total (Objects|Size)"
else
  echo "aws s3 ls:   not found; no reference"
fi

if command -v rclone >/dev/null; then
  export RCLONE_S3_PROVIDER=Other RCLONE_S3_ACCESS_KEY_ID=AK RCLONE_S3_SECRET_ACCESS_KEY=SK
  export RCLONE_S3_ENDPOINT=$endpoint RCLONE_S3_REGION=us-east-1 RCLONE_S3_FORCE_PATH_STYLE=true
  export RCLONE_S3_LIST_VERSION=2
  # rclone's S3 library cannot take a CA bundle from AWS_CA_BUNDLE over plain http.
  rclone_ms=$(time_command env -u AWS_CA_BUNDLE rclone size :s3:bucket --fast-list --config /dev/null)
  report "rclone size:" "$rclone_ms" "Total (objects|size)"
else
  echo "rclone size: not found; no reference"
fi
