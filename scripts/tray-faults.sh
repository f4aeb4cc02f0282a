#!/bin/bash
# Shows the tray popup on a real tray while the WebDAV drive meets the faults it heals from, and
# saves a screenshot of each. Nothing of the machine's is touched: as root, it makes private mount,
# network and process namespaces, gives the throwaway account nbtest (NB_TEST_USER) a tmpfs home
# with the application installed there the README's way, holds the bucket in moto_server and
# starts an Xvfb display with icewm, whose taskbar has a system tray. The user runs the
# application with a session bus and an unlocked keyring of their own, and "Open Nimbrel Drive"
# mounts the WebDAV drive (rclone) through a private FUSE device. Another account, nbtest2
# (NB_TEST_USER2), plays the other user of the computer. Both accounts are made when missing.
#
#   sudo bash scripts/tray-faults.sh [BUILD_DIR] [OUT_DIR]     (defaults: build, BUILD_DIR/tray-faults)
#
# Each PNG is the whole screen with the popup open at the tray icon:
#   0-healthy           the drive mounted
#   a-paused            the bucket paused (SIGSTOP of moto_server); the bridge is fine
#   a-resumed           the bucket answers again (SIGCONT)
#   b-bridge-killed     the bridge (rclone serve webdav) SIGKILLed and being started again
#   b-restarted         the bridge back
#   c-port-held         the bridge gone and port 9007 taken by the other account
#   c-port-free         the port free again, the bridge back
#   d-switch-waiting    a switch to JuiceFS (Settings > General) waiting for files the paused
#                       bucket does not take
#   d-switch-kept       the JuiceFS drive mounted, the files that never left kept aside
#   e-kept-at-start     the next start, the kept files still there
# plus settings-switch.png and settings-remount.png (the Settings window at the switch, and its
# question) and the logs in OUT_DIR/logs. The switch clicks the JuiceFS row of the mount options
# at NB_JUICEFS_ROW_X, NB_JUICEFS_ROW_Y (pixels from the window's inside corner; 120, 340 with
# Debian's default fonts): settings-switch.png shows where it is when a click misses.
set -u
here=$(dirname "$(readlink -f "$0")")
fixtures=$(dirname "$here")/tests/fixtures
. "$fixtures/app/as-user-namespaces.sh"

case "${1:-}" in
--inside | --desktop) ;;
*)
    build=$(readlink -f "${1:-build}")
    out=${2:-$build/tray-faults}
    [ -x "$build/bundle/bin/nimbrel-storage" ] || fail "no application in $build/bundle"
    mkdir -p "$out" && out=$(readlink -f "$out") || fail "can't make $out"
    as_user_check_host moto_server secret-tool dbus-daemon gnome-keyring-daemon xvfb-run icewm \
        xdotool import cmake openssl python3
    as_user_boto3_python
    as_user_account "$as_user_other_name"
    as_user_enter "$python" "$build" "$out"
    ;;
esac

if [ "$1" = --inside ]; then
    # Inside the namespaces, still root.
    user=$2 python=$3 build=$4 out=$5
    as_user_home "$as_user_other_name"
    other_home=$home
    as_user_home "$user"
    cmake --install "$build" --prefix "$home/.local" >"$home/install.log" 2>&1 ||
        fail "cmake --install failed: $(tail -n 5 "$home/install.log")"
    mkdir -p "$home/bucket" || fail "can't fill $home"
    # The JuiceFS stand-in where the application finds juicefs by itself.
    cp "$fixtures/mount/juicefs/juicefs" "$home/.local/bin/juicefs" &&
        cp "$fixtures/app/bridge_squatter.py" "$other_home/" || fail "can't copy the fixtures"
    as_user_test_bucket "$user" "$home" >/dev/null
    chown -R "$user:" "$home" && chown -R "$as_user_other_name:" "$other_home" ||
        fail "can't hand the homes over"
    as_user_fuse_device
    # Not exec: the first process of the namespace (this shell) would then be xvfb-run, and signals
    # reach that one only through handlers, which misses the display's ready signal.
    xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp" \
        bash "$0" --desktop "$user" "$home" "$other_home" "$out"
    exit $?
fi

# The desktop: root, with the display of xvfb-run.
user=$2 home=$3 other_home=$4 out=$5
other=$as_user_other_name
state=$home/.nimbrel-storage
panel=http://127.0.0.1:9568
drive=$home/Volumes/127.0.0.1
service=com.radivadivivererireve.nimbrelstorage
mkdir -p "$out/logs"
install -o "$user" -m 0600 "$XAUTHORITY" "$home/.Xauthority" &&
    install -d -o "$user" -m 0700 "$home/.run" || fail "can't give $user the display"

say() { printf '%s: %s\n' "$1" "$2"; }
bus=
as_user() {
    setpriv --reuid="$user" --regid="$user" --init-groups env -i PATH=/usr/bin:/bin \
        HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/.run" \
        DISPLAY="$DISPLAY" XAUTHORITY="$home/.Xauthority" NB_TEST_JUICEFS_SOURCE="$home/bucket" \
        ${bus:+DBUS_SESSION_BUS_ADDRESS="$bus"} "$@"
}
keep_logs() {
    cp "$home"/app-*.log "$home/icewm.log" "$state"/*.log "$out/logs/" 2>/dev/null
}
give_up() {
    say gave-up "$*"
    keep_logs
    import -window root "$out/gave-up.png" 2>/dev/null
    xwininfo -root -tree >"$out/logs/windows.txt" 2>&1
    exit 1
}
# until_ok SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; false after SECONDS.
until_ok() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
status_says() { curl -s --max-time 5 "$panel/status" | grep -q "$1"; }
# The mount log's lines since the last mark.
mark() { mark=$(wc -l <"$state/mount.log" 2>/dev/null || echo 0); }
logged() { tail -n +"$((mark + 1))" "$state/mount.log" 2>/dev/null | grep -q -- "$1"; }
wait_logged() { until_ok "$1" logged "$2" || give_up "the mount log never said: $2"; }

as_user icewm >"$home/icewm.log" 2>&1 &
bus=$(as_user dbus-daemon --session --fork --print-address=1) || fail "no session bus"
echo -n pass | as_user gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
    fail "no keyring"
read -r access_key secret_key <"$home/.test-keys"
rm -f "$home/.test-keys"
printf '%s' "$access_key" | as_user secret-tool store --label="Nimbrel Storage S3 access key" \
    service "$service" account s3-access-key &&
    printf '%s' "$secret_key" | as_user secret-tool store --label="Nimbrel Storage S3 secret key" \
        service "$service" account s3-secret-key || fail "can't store the keys"

started=0
start_app() {
    started=$((started + 1))
    as_user "$home/.local/bin/nimbrel-storage" >"$home/app-$started.log" 2>&1 &
    until_ok 60 status_says '"mounted"' || give_up "start $started: no panel server"
    # The application itself, not the shell that started it.
    app_pid=$(pgrep -o -u "$user" -x nimbrel-storage) || give_up "start $started: no application"
}
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
quit_app() {
    kill -TERM "$app_pid"
    until_ok 60 app_gone || give_up "the application didn't quit"
}

# The tray icon: the application's small window that icewm's tray embeds.
icon_at=
find_icon() {
    local window geometry
    for window in $(xdotool search --onlyvisible --classname nimbrel-storage 2>/dev/null); do
        geometry=$(xdotool getwindowgeometry --shell "$window") || continue
        eval "$geometry"
        if [ "$WIDTH" -le 48 ] && [ "$HEIGHT" -le 48 ]; then
            icon_at="$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
            return 0
        fi
    done
    return 1
}
# Opens the popup with a click on the icon, saves the screen as NAME.png, closes the popup.
shoot() {
    until_ok 30 find_icon || give_up "no tray icon"
    # shellcheck disable=SC2086
    xdotool mousemove $icon_at click 1
    sleep 2
    import -window root "$out/$1.png"
    xdotool key Escape
    sleep 0.5
    say shot "$out/$1.png"
}
moto() { pgrep -f 'moto_server' | xargs -r kill "-$1"; }
bridge_pids() { pgrep -u "$user" -f '^rclone serve webdav'; }

start_app
as_user timeout 90 "$home/.local/bin/nimbrel-storage" --open-drive ||
    give_up "Open Nimbrel Drive failed"
until_ok 90 status_says '"mounted":true' || give_up "the drive never mounted"
# With no file manager on this desktop, the open ends in an alert saying where the drive is.
alert=
alert_shown() {
    alert=$(xdotool search --onlyvisible --name '^Nimbrel Storage$' | head -n 1)
    [ -n "$alert" ]
}
until_ok 60 alert_shown && xdotool windowactivate --sync "$alert" key Return
shoot 0-healthy

# a) The bucket pauses; the bridge stays.
mark
moto STOP
wait_logged 60 "its bucket does not"
sleep 1
shoot a-paused
mark
moto CONT
wait_logged 180 "healthy again"
sleep 1
shoot a-resumed

# b) The bridge dies.
mark
bridge_pids | xargs -r kill -KILL
wait_logged 60 "healing the drive"
shoot b-bridge-killed
wait_logged 120 "healthy again"
sleep 1
shoot b-restarted

# c) The bridge dies and the other account takes its port at once.
mark
bridge_pids | xargs -r kill -KILL
setpriv --reuid="$other" --regid="$other" --init-groups env -i PATH=/usr/bin:/bin \
    HOME="$other_home" python3 "$other_home/bridge_squatter.py" 127.0.0.1 9007 \
    "$other_home/squatter.log" 2>"$other_home/squatter.err" &
squatter=$!
wait_logged 60 "held by another user (uid $(id -u "$other"))"
sleep 1
shoot c-port-held
mark
kill "$squatter"
wait "$squatter" 2>/dev/null
wait_logged 120 "healthy again"
sleep 1
shoot c-port-free

# d) Files saved while the bucket is paused, then a switch to JuiceFS in Settings > General: the
# popup counts the files the switch waits for; what never left is kept aside after the drain has
# stalled (2 minutes) and the JuiceFS drive mounts.
mark
moto STOP
for n in 1 2 3; do
    as_user sh -c "echo 'report $n' >'$drive/unsent-$n.txt'" || give_up "can't save in the drive"
done
# A second start opens the Settings window.
as_user timeout 60 "$home/.local/bin/nimbrel-storage" >/dev/null 2>&1
settings=
settings_shown() {
    settings=$(xdotool search --onlyvisible --name '^Nimbrel Storage Settings$' | head -n 1)
    [ -n "$settings" ]
}
until_ok 30 settings_shown || give_up "no Settings window"
sleep 2
# Where the window's inside starts on the screen.
X=$(xwininfo -id "$settings" | sed -n 's/^ *Absolute upper-left X: *//p')
Y=$(xwininfo -id "$settings" | sed -n 's/^ *Absolute upper-left Y: *//p')
import -window root "$out/settings-switch.png"
say shot "$out/settings-switch.png"
# The JuiceFS row of the mount options, where it sits in the window (see settings-switch.png).
xdotool mousemove $((X + ${NB_JUICEFS_ROW_X:-120})) $((Y + ${NB_JUICEFS_ROW_Y:-340})) click 1
dialog=
dialog_shown() {
    dialog=$(xdotool search --onlyvisible --name '^Remount now\?$' | head -n 1)
    [ -n "$dialog" ]
}
until_ok 20 dialog_shown || give_up "no remount question after a click on the JuiceFS row"
sleep 1
import -window root "$out/settings-remount.png"
xdotool windowactivate --sync "$dialog" key Return
wait_logged 30 "switch webdavBridge -> juicefsFSKit"
wait_logged 60 "webdav: waiting for"
sleep 2
xdotool search --onlyvisible --name '^Nimbrel Storage Settings$' | xargs -r -n1 xdotool windowminimize
shoot d-switch-waiting
# The drain ends once nothing has moved for 2 minutes; each of rclone's new tries to upload
# (every 2 minutes or so against a paused bucket) reads the files again, which counts as moving.
wait_logged 600 "webdav: kept"
until_ok 90 status_says '"mounted":true' || give_up "the JuiceFS drive never mounted"
sleep 2
shoot d-switch-kept
moto CONT

# e) The next start finds the files kept aside.
quit_app
start_app
until_ok 30 eval 'ls "$home/Nimbrel Drive unsent files" >/dev/null 2>&1' || give_up "nothing was kept"
sleep 3
shoot e-kept-at-start
say kept "$(cd "$home/Nimbrel Drive unsent files" && find . -type f | sort | tr '\n' ' ')"
quit_app
keep_logs
say finished yes
