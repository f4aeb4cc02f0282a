#!/bin/bash
# Idle wake-ups of the whole application, over the same seconds (IDLE_SECONDS, default 60, so
# that the drive's 15 s health probes count fairly), after IDLE_SETTLE_SECONDS (default 10) of
# settling:
#   ours, drive mounted: the application with the WebDAV drive really mounted. moto holds the
#     bucket, the keys are in a headless keyring, "Open Nimbrel Drive" makes the application start
#     the bridge (`rclone serve webdav` over TLS) itself and mount it with `rclone mount` (FUSE);
#   ours, nothing mounted: the application with the tour seen and no account;
#   reference: the smallest Qt Widgets tray program (idle_tray.cpp).
# All three run on Qt's offscreen platform as ordinary users, each account in a session bus of
# its own, inside private mount, network and process namespaces (tests/fixtures/app/
# as-user-namespaces.sh), so nothing reaches the machine. The kernel's software counters
# (idle_switches.cpp) count each process's context switches and CPU time, the threads it starts
# and ends meanwhile included; a wake-up is the process leaving idle (its count growing after a
# 100 ms look that found it still), however many switches the work then takes. Ours are also given
# thread by thread, and the drive's two rclone processes beside.
#
#   bash bench/run.sh idle         (or bash bench/idle/run.sh BUILD)
#
# Needs root (for the namespaces and the counters), /dev/fuse, rclone, moto_server with a Python
# that has boto3, gnome-keyring and secret-tool; says what is missing and exits 1 otherwise.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../../tests/fixtures/app" && pwd)
. "$fixtures/as-user-namespaces.sh"
# A benchmark asked for is not skipped: what this machine lacks ends the run.
skip() {
    echo "idle: can't measure the mounted drive here: $*" >&2
    exit 1
}

if [ "${1:-}" != --inside ]; then
    [ $# = 1 ] || fail "usage: $0 BUILD"
    build=$(cd "$1" && pwd)
    for program in bundle/bin/nimbrel-storage bench/bin/nb_bench_idle_tray; do
        [ -x "$build/$program" ] || fail "$build/$program is not built"
    done
    as_user_check_host findmnt pgrep moto_server secret-tool dbus-run-session \
        gnome-keyring-daemon python3 openssl
    as_user_boto3_python
    as_user_account "$as_user_other_name"
    as_user_enter "$python" "$build"
fi

# Inside the namespaces, still root. The drive's owner runs the mounted application; the other
# account, with its own home, runs the one with nothing mounted and the reference.
user=$2 python=$3 build=$4 other=$as_user_other_name
seconds=${IDLE_SECONDS:-60}
settle=${IDLE_SETTLE_SECONDS:-10}

as_user_home "$other"
other_home=$home
as_user_bundle_app "$build/bundle"
cp "$build/bench/bin/nb_bench_idle_tray" "$other_home/" || fail "can't copy the reference"
as_user_home "$user"
as_user_bundle_app "$build/bundle" "$here/idle-steps.sh"
echo '{"hasSeenTour": true}' >"$other_home/.config/nimbrel-storage/settings.json"
# webdav_bucket.py's lines are not this run's.
as_user_test_bucket "$user" "$home" >/dev/null
chown -R "$user:" "$home" && chown -R "$other:" "$other_home" || fail "can't hand the homes over"
as_user_fuse_device
mkdir -m 0777 /tmp/sync
drive=$home/Volumes/127.0.0.1

as_user_session "$user" "$home/session-bus.log" "$home/idle-steps.sh" \
    PATH="/usr/bin:/bin" HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="$home/.run" QT_QPA_PLATFORM=offscreen &
steps=$!
# The other user's session: the reference beside the application, each writing its pid. The
# mounted application holds the panel's port; this one takes any.
mkdir -m 0700 "$other_home/.run" && chown "$other:" "$other_home/.run" || fail "can't make $other_home/.run"
setpriv --reuid="$other" --regid="$other" --init-groups env -i PATH=/usr/bin:/bin \
    HOME="$other_home" USER="$other" LOGNAME="$other" LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="$other_home/.run" QT_QPA_PLATFORM=offscreen NIMBREL_STORAGE_PANEL_PORT=0 \
    dbus-run-session -- bash -c '"$1" & echo $! >"$HOME/ref.pid"; echo $$ >"$HOME/app.pid"
        exec "$2"' _ "$other_home/nb_bench_idle_tray" \
    "$other_home/Applications/nimbrel-storage/bin/nimbrel-storage" \
    </dev/null >"$other_home/session.log" 2>&1 &

for _ in $(seq 1800); do
    [ -e /tmp/sync/app-pid ] && break
    kill -0 "$steps" 2>/dev/null || break
    sleep 0.1
done
[ -e /tmp/sync/app-pid ] || fail "the drive never mounted"
mounted_pid=$(</tmp/sync/app-pid)
started="panel IPC: token written to"
for _ in $(seq 300); do
    grep -qs "$started" "$other_home/.nimbrel-storage/mount.log" && break
    sleep 0.1
done
grep -qs "$started" "$other_home/.nimbrel-storage/mount.log" ||
    fail "the application with nothing mounted did not start: $(tail -5 "$other_home/session.log")"
empty_pid=$(<"$other_home/app.pid") ref_pid=$(<"$other_home/ref.pid")
sleep "$settle"

# The drive's rclone processes: the bridge and the mount, by their command lines.
rclone_pid() { pgrep -u "$user" -f -- "^(/[^ ]*/)?rclone $1 " | head -1; }
bridge_pid=$(rclone_pid "serve webdav") mount_pid=$(rclone_pid mount)
[ -n "$bridge_pid" ] && [ -n "$mount_pid" ] || fail "the drive's bridge or mount is not running: $(ps -u "$user" -o pid=,args=)"
findmnt -n --mountpoint "$drive" >/dev/null || fail "the drive is not mounted at $drive"

measured=(mounted empty reference bridge mount)
declare -A pid=([mounted]=$mounted_pid [empty]=$empty_pid [reference]=$ref_pid
    [bridge]=$bridge_pid [mount]=$mount_pid)
work=/tmp/idle
mkdir "$work"
pids=()
for name in "${measured[@]}"; do pids+=("${pid[$name]}"); done
"$build/bench/bin/nb_bench_idle_switches" "$seconds" "${pids[@]}" >"$work/counts" ||
    fail "can't count the processes' context switches"
for name in "${measured[@]}"; do
    kill -0 "${pid[$name]}" 2>/dev/null || fail "$name ended during the measurement"
done
findmnt -n --mountpoint "$drive" >/dev/null || fail "the drive was gone at the end"
touch /tmp/sync/finished
wait "$steps" || fail "the drive's owner's steps failed"

# Label, name: the process's figures.
report() {
    awk -v p="${pid[$2]}" -v label="$1" -v s="$seconds" '
        $1 == p && $2 != "-" { threads++ }
        $1 == p && $2 == "-" { sw = $3; wk = $4; ns = $5 }
        END { printf "%-24s %4d wake-ups (%5.1f/min), %5d context switches (%6.1f/min), CPU %4d ms (%.3f %% of a core), %2d threads\n",
                     label, wk, wk * 60 / s, sw, sw * 60 / s, ns / 1e6, ns / 1e7 / s, threads }' \
        "$work/counts"
}
# Name: its threads that woke, most first.
threads() {
    awk -v p="${pid[$1]}" '$1 == p && $2 != "-" && $3 > 0 {
            name = $6; for (i = 7; i <= NF; i++) name = name " " $i
            printf "  %6d %8d %5d  %s%s\n", $4, $3, $5 / 1e6, name, ($2 == p ? " (main)" : "") }' \
        "$work/counts" | sort -k1,1nr -k2,2nr | grep . || echo "  none woke"
}

echo "idle for $seconds s after $settle s of settling; offscreen, tour seen, as ordinary users"
report "ours, drive mounted" mounted
report "ours, nothing mounted" empty
report reference reference
for name in mounted empty; do
    echo "ours, $([ "$name" = mounted ] && echo drive mounted || echo nothing mounted), by thread (wake-ups, context switches, CPU ms, name; each with the threads it started meanwhile; threads that never woke left out):"
    threads "$name"
done
echo "beside, the drive's rclone processes over the same seconds:"
report "  bridge (serve webdav)" bridge
report "  mount (rclone mount)" mount
