#!/bin/bash
# The drive owner's side of bench/idle/run.sh, inside a session bus of its own as an ordinary
# user: unlock the keyring and save the bucket's keys, start the application, "Open Nimbrel
# Drive" (the application starts the bridge itself, over TLS, and mounts the drive with `rclone
# mount`), then hand the application's pid to the measuring side and wait for it to finish
# before quitting. Files in the namespace's /tmp/sync: app-pid (ours), finished (theirs).
set -u
app=$HOME/Applications/nimbrel-storage
program=$app/bin/nimbrel-storage
panel=http://127.0.0.1:9568
drive=$HOME/Volumes/127.0.0.1
state=$HOME/.nimbrel-storage
service=com.radivadivivererireve.nimbrelstorage
mkdir -m 0700 "$XDG_RUNTIME_DIR" || exit 1

log_files() {
    printf '%s\n' "$HOME"/app-*.log "$state/mount.log" "$state/drive-bridge.log" \
        "$state/webdav-mount.log" "$HOME/session-bus.log"
}
. "$HOME/as-user-steps-common.sh"
read -r access_key secret_key <"$HOME/.test-keys"
rm -f "$HOME/.test-keys"

keys_in_keyring

mounted() { findmnt -n -o SOURCE --mountpoint "$drive" >/dev/null; }
start_app >/dev/null
timeout 60 "$program" --open-drive || give_up "--open-drive failed"
until_ok 90 mounted || give_up "the WebDAV drive never mounted"
until_ok 30 status_says '"mounted":true' || give_up "the drive never showed as mounted"
# A first look inside, as a user's first glance does; the idle time is measured after it.
ls "$drive" >/dev/null || give_up "the drive can't be listed"

printf '%s' "$app_pid" >/tmp/sync/app-pid.tmp && mv /tmp/sync/app-pid.tmp /tmp/sync/app-pid
until [ -e /tmp/sync/finished ]; do
    app_gone && give_up "the application ended during the measurement"
    sleep 0.5
done
quit_app >/dev/null
