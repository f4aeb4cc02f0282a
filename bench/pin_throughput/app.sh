#!/bin/bash
# The pin bench against the application program itself (Qt and all) rather than the pin stack
# alone: its RSS at an idle start, after PINS pins through POST /pin with CONCURRENCY in flight, a
# few seconds later and at its highest, beside the memory goal (twice the idle RSS plus the saved
# list), and the pin rate.
#
#   PIN_THROUGHPUT_APP=1 bash bench/run.sh pin_throughput     (run.sh passes the rest)
#   bash bench/pin_throughput/app.sh BUILD [PINS] [CONCURRENCY] [SCRIPT]
#
#   PIN_THROUGHPUT_APP_LOG   a file to keep the application's log and output in
#
# Needs root (a mount namespace and a tmpfs): this is a bench, not a user's path. A copy of the
# bundle with SCRIPT (the quick pin script of this folder) as its drive-pin.sh is started on Qt's
# offscreen platform, tour seen, in fresh temporary home, config, runtime, state, token and volumes
# folders, inside `unshare -m`, with a tmpfs on the drive's mount point so that the application
# takes it for a mounted drive. The settings keep the default backend (the WebDAV bridge): the
# application mounts nothing at its start and leaves the tmpfs alone, and POST /pin runs the pin
# script on paths under the JuiceFS mount point whatever the backend. The clients
# (pin_throughput_bench --app) ask GET /progress for each job until it is done. At the end the
# application gets SIGTERM; it and anything left running from the copied bundle are gone before
# the namespace (and with it the tmpfs) ends and the temporary folder is removed.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  # In the new mount namespace: BUILD WORK PINS CONCURRENCY.
  build=$2 work=$3 pins=$4 concurrency=$5
  mount --make-rprivate /
  drive="$work/volumes/NimbrelDrive"
  mkdir -p "$drive"
  mount -t tmpfs -o size=64m,mode=0700 nb-pin-bench "$drive"
  app=
  # Anything still running from the copied bundle (the application, pin scripts), by PID.
  leftovers() {
    local proc exe
    for proc in /proc/[0-9]*; do
      exe=$(tr '\0' ' ' <"$proc/cmdline") 2>/dev/null || continue
      [[ "$exe" == *"$work/bundle/"* ]] && echo "${proc#/proc/}"
    done
    return 0
  }
  finish() {
    local pid
    if [ -n "$app" ]; then
      kill -TERM "$app" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$app" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$app" 2>/dev/null; then
        echo "  the application did not end within 10 s of SIGTERM: killed" >&2
        kill -KILL -- "-$app" 2>/dev/null || true
      fi
      wait "$app" 2>/dev/null || true
    fi
    for pid in $(leftovers); do
      echo "  left running after the application: PID $pid; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    done
    umount "$drive" 2>/dev/null || true
  }
  trap finish EXIT

  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setsid env -i PATH="$PATH" QT_QPA_PLATFORM=offscreen HOME="$work/home" TMPDIR="$work/tmp" \
    XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" \
    NIMBREL_STORAGE_LOG_DIR="$work/log" NIMBREL_STORAGE_PANEL_PORT="$port" \
    NIMBREL_STORAGE_PANEL_TOKEN_DIR="$work/token" NIMBREL_STORAGE_VOLUMES_DIR="$work/volumes" \
    NIMBREL_STORAGE_INSTANCE_DIR="$work/instance" \
    "$work/bundle/bin/nimbrel-storage" </dev/null >"$work/app.out" 2>&1 &
  app=$!
  for _ in $(seq 300); do
    [ -s "$work/token/ipc-token" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/token/ipc-token" ]; then
    echo "pin_throughput app: the application did not start:" >&2
    tail -5 "$work/app.out" "$work/log/mount.log" >&2 2>/dev/null || true
    exit 1
  fi
  status=0
  "$build/bench/bin/pin_throughput_bench" --app "$app" "$port" "$work/token/ipc-token" "$drive" \
    "$work/config/nimbrel-storage/settings.json" "$pins" "$concurrency" || status=$?
  mountpoint -q "$drive" || echo "  the drive's tmpfs was gone at the end" >&2
  finish
  trap - EXIT
  log="$work/log/mount.log"
  echo "  application log: $(wc -l <"$log") lines, $(grep -c 'pin-manager: pin failed' "$log" || true) failed pins;" \
       "standard output and error: $(wc -l <"$work/app.out") lines"
  if [ -n "${PIN_THROUGHPUT_APP_LOG:-}" ]; then
    cat "$log" "$work/app.out" >"$PIN_THROUGHPUT_APP_LOG" 2>/dev/null || true
  fi
  exit "$status"
fi

build=$(cd "$1" && pwd)
pins=${2:-10000}
concurrency=${3:-32}
here=$(cd "$(dirname "$0")" && pwd)
script=${4:-$here/quick-pin.sh}
work=$(mktemp -d /tmp/nb-pin-app-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/bundle" "$work/home" "$work/tmp" "$work/run" "$work/config" "$work/cache" \
  "$work/state" "$work/data" "$work/config/nimbrel-storage" "$work/volumes"
cp -a "$build/bundle/bin" "$build/bundle/lib" "$build/bundle/Resources" "$work/bundle/"
cp "$script" "$work/bundle/Resources/scripts/drive-pin.sh"
chmod 755 "$work/bundle/Resources/scripts/drive-pin.sh"
printf '{"hasSeenTour": true}' >"$work/config/nimbrel-storage/settings.json"
chmod 600 "$work/config/nimbrel-storage/settings.json"
unshare -m --propagation private bash "$here/$(basename "$0")" --inside "$build" "$work" "$pins" "$concurrency"
