#!/bin/bash
# Mounts, unmounts and watches Nimbrel Drive served by juicefs. Run by the application (or its
# helper agent) as: /bin/bash drive-mount-fskit.sh mount|unmount|force-unmount|stop|status|pids
#
# Environment: NB_FSKIT_MOUNT (the mount point); for mount also NB_PROVIDER, NB_BUCKET, NB_REGION,
# NB_ENDPOINT, NB_CACHE_DIR, NB_CACHE_SIZE_MIB, and from the application itself NB_BUCKET_URL and
# NB_JUICEFS (where it found juicefs). No credential is ever handed to this script: it reads the
# provider's keys and the volume's passphrase from the keyring itself and gives them to juicefs
# in its environment only, never on a command line and never in its output.
#
#   mount          exit 0 once juicefs serves the mount point (formatting the volume on first
#                  use); otherwise the last lines say why
#   unmount        juicefs umount
#   force-unmount  juicefs umount --force (a lazy unmount), best effort
#   stop           ends the juicefs processes that serve the mount point
#   status         0 mounted and answering, 1 not mounted, 2 not answering ("no juicefs daemon"
#                  when none serves it)
#   pids           the juicefs processes that serve the mount point, one a line
set -u
umask 077
# shellcheck source-path=SCRIPTDIR source=drive-juicefs-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/drive-juicefs-common.sh" || exit 3
# shellcheck source-path=SCRIPTDIR source=drive-settings.sh
. "$(dirname "${BASH_SOURCE[0]}")/drive-settings.sh" || exit 3

service=com.radivadivivererireve.nimbrelstorage
state=$HOME/.nimbrel-storage
mp=$(drive_mount_point)
volume=nimbrel-drive
meta=${NB_META:-sqlite3://$state/sites.db}
juicefs_log=$state/juicefs-fskit.log
key_file=$state/juicefs-rsa-key.pem
# Held by a mount from its first look at the mount point to its end, so that two first mounts
# don't each make a passphrase and a key file and leave the keyring holding the other's.
lock_file=$state/mount.lock
# Well inside the application's 120 s for a whole mount run, so a mount that waited says why.
lock_seconds=60
keyring_seconds=10
status_seconds=5

# Run by the helper agent the script gets no session variables: the keyring is then reached on
# the user's session bus at its usual place.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
    [ -S "$runtime/bus" ] && export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
fi

say() { printf '%s\n' "$*"; }
fail() {
    say "$*"
    exit 1
}

# The secret of a keyring item of the application's service on standard output. Status 1: not
# in the keyring; 2: the keyring did not answer in time (locked, or no Secret Service); 3:
# secret-tool can't be run. timeout stays in our process group (--foreground), so that ending
# the script's group ends secret-tool too.
keyring_lookup() {
    local value status
    value=$(timeout --foreground -k 2 "$keyring_seconds" secret-tool lookup service "$service" \
        account "$1" 2>/dev/null)
    status=$?
    if [ "$status" = 126 ] || [ "$status" = 127 ]; then return 3; fi
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then return 2; fi
    [ "$status" = 0 ] && [ -n "$value" ] || return 1
    printf '%s' "$value"
}

keyring_store() { # ACCOUNT LABEL VALUE
    printf '%s' "$3" | timeout --foreground -k 2 "$keyring_seconds" secret-tool store \
        --label="$2" service "$service" account "$1" 2>/dev/null
}

keyring_missing() {
    fail "secret-tool is not installed (apt install libsecret-tools); it reads the drive's keys from the keyring."
}

keyring_silent() {
    fail "The keyring did not answer within $keyring_seconds s while reading $1 (is it locked?). Unlock it and try again."
}

unmount_lazily() {
    if [ "$(id -u)" = 0 ]; then umount -l "$mp"; else fusermount3 -uz "$mp"; fi
}

# The cache folder and size: NB_CACHE_DIR / NB_CACHE_SIZE_MIB when set, else the stored settings,
# else the defaults, so that a relaunch keeps the cache the user chose. Sets cache and size.
cache_settings() {
    local stored=("" "")
    cache=${NB_CACHE_DIR:-} size=${NB_CACHE_SIZE_MIB:-}
    if [ -z "$cache" ] || ! [[ "$size" =~ ^[0-9]+$ ]]; then
        nb_read_json "$(nb_config_dir)/settings.json" stored cacheDirectoryBookmark cacheSizeGiB ||
            say "$nb_json_error; using the default cache folder and size."
    fi
    [ -n "$cache" ] || cache=${stored[0]}
    case "$cache" in /*) ;; *) cache=$state/cache ;; esac
    if ! [[ "$size" =~ ^[0-9]+$ ]]; then
        if [[ "${stored[1]}" =~ ^[0-9]{1,9}$ ]] && [ "${stored[1]}" -ge 1 ]; then
            size=$((10#${stored[1]} * 1024))
        else
            size=10240
        fi
    fi
}

# The bucket URL, as the application's storage settings make it.
bucket_url() {
    if [ -n "${NB_BUCKET_URL:-}" ]; then
        say "$NB_BUCKET_URL"
        return
    fi
    local bucket=${NB_BUCKET:-kvb-nimbrel-storage-sites} endpoint=${NB_ENDPOINT:-}
    case "${NB_PROVIDER:-r2}" in
    s3) [ -n "${NB_REGION:-}" ] && say "https://$bucket.s3.$NB_REGION.amazonaws.com" ;;
    s3c | r2)
        [ -n "$endpoint" ] || return 1
        case "$endpoint" in http://* | https://*) ;; *) endpoint=https://$endpoint ;; esac
        say "${endpoint%/}/$bucket"
        ;;
    esac
}

# Whether the volume is formatted: for the usual SQLite database, a non-empty file; any other
# metadata engine is formatted again, which juicefs makes harmless for an existing volume.
formatted() {
    case "$meta" in
    sqlite3://*) [ -s "${meta#sqlite3://}" ] ;;
    *) return 1 ;;
    esac
}

# The last lines of juicefs's log, which hold the cause of a failed mount -d.
log_tail() {
    [ -r "$juicefs_log" ] || return 0
    say "juicefs's log ($juicefs_log) ends with:"
    tail -n 4 "$juicefs_log"
}

# The metadata URL without a password, which juicefs then takes from META_PASSWORD: its
# arguments are every local user's to read. Sets meta_url and meta_password.
split_meta_password() {
    local rest=${meta#*://} userinfo password
    meta_url=$meta meta_password=""
    [[ "$meta" == *://*@* ]] || return 0
    userinfo=${rest%%@*}
    # A "/" before the "@" is a path (sqlite3:///home/a@b/…), not a user.
    [[ "$userinfo" == *:* && "$userinfo" != */* ]] || return 0
    meta_url="${meta%%://*}://${userinfo%%:*}@${rest#*@}"
    # The URL holds it percent-encoded; META_PASSWORD holds it as it is.
    password=${userinfo#*:}
    password=${password//\\/\\\\}
    printf -v meta_password '%b' "${password//%/\\x}"
}

# Held from the first look at the mount point to the end of the mount: two first mounts at once
# would each make a passphrase and a key file, and the keyring could end up holding the
# passphrase of the other's key. Every child but the juicefs daemon (which closes it) inherits
# the descriptor, and ends before the script does.
take_mount_lock() {
    exec {lock_fd}>>"$lock_file" || fail "Couldn't open the lock file $lock_file."
    flock -w "$lock_seconds" "$lock_fd" ||
        fail "Another mount of Nimbrel Drive held $lock_file for $lock_seconds s; try again once it has finished."
}

# Called in the subshell that becomes juicefs: the passphrase, the metadata password and the
# region reach juicefs in its environment, with no other program between whose arguments would
# show them.
export_juicefs_secrets() {
    export JFS_RSA_PASSPHRASE=$passphrase
    [ -z "$meta_password" ] || export META_PASSWORD=$meta_password
    [ -z "${NB_REGION:-}" ] || export AWS_REGION=$NB_REGION
}

do_mount() {
    local juicefs pids url provider access secret passphrase status out cache size created=0
    local lock_fd meta_url meta_password
    mkdir -p "$state" || fail "Couldn't create $state."
    chmod 700 "$state"
    take_mount_lock
    pids=$(juicefs_daemons "$mp")
    if is_mount_point "$mp"; then
        if [ -n "$pids" ]; then
            say "$mp is already mounted."
            exit 0
        fi
        say "$mp is mounted, but no juicefs serves it; detaching it."
        unmount_lazily 2>&1
    fi
    juicefs=$(find_juicefs) || fail "juicefs is not installed (looked in ${NB_JUICEFS:+$NB_JUICEFS, }/usr/local/bin, /usr/bin, ~/.local/bin and the search path)."
    split_meta_password

    provider=r2
    case "${NB_PROVIDER:-r2}" in s3 | s3c) provider=s3 ;; esac
    mkdir -p "$mp" || fail "Couldn't create $mp."

    # The passphrase that protects the volume's key: created with the volume on first use.
    command -v secret-tool >/dev/null 2>&1 || keyring_missing
    passphrase=$(keyring_lookup rsa-passphrase)
    status=$?
    [ "$status" = 3 ] && keyring_missing
    [ "$status" = 2 ] && keyring_silent "rsa-passphrase"
    if ! formatted; then
        access=$(keyring_lookup "$provider-access-key")
        status=$?
        [ "$status" = 3 ] && keyring_missing
        [ "$status" = 2 ] && keyring_silent "$provider-access-key"
        secret=$(keyring_lookup "$provider-secret-key")
        case $? in
        3) keyring_missing ;;
        2) keyring_silent "$provider-secret-key" ;;
        1) status=1 ;;
        esac
        [ "$status" = 0 ] ||
            fail "The ${NB_PROVIDER:-r2} access and secret keys are not in the keyring (Settings > Storage)."
        url=$(bucket_url) || fail "The bucket URL can't be made from the storage settings (Settings > Storage)."
        if [ -z "$passphrase" ]; then
            passphrase=$(head -c 32 /dev/urandom | base64 | tr -d '/+=\n') || fail "Couldn't make a passphrase."
            keyring_store rsa-passphrase "Nimbrel Storage JuiceFS passphrase" "$passphrase" ||
                fail "Couldn't store the JuiceFS passphrase in the keyring (is it locked?)."
            rm -f "$key_file"
            created=1
        fi
        if [ ! -s "$key_file" ]; then
            JFS_RSA_PASSPHRASE=$passphrase openssl genrsa -aes256 -passout env:JFS_RSA_PASSPHRASE \
                -out "$key_file" 2048 >/dev/null 2>&1 || fail "Couldn't create the key file $key_file (is openssl installed?)."
            chmod 600 "$key_file"
        fi
        [ "$created" = 1 ] && say "Created the JuiceFS passphrase (keyring item rsa-passphrase) and its encrypted key file $key_file."
        say "Formatting the JuiceFS volume $volume in $url."
        out=$(
            export ACCESS_KEY=$access SECRET_KEY=$secret
            export_juicefs_secrets
            exec "$juicefs" format --storage s3 --bucket "$url" --encrypt-rsa-key "$key_file" \
                "$meta_url" "$volume" 2>&1
        )
        status=$?
        unset access secret
        if [ "$status" != 0 ]; then
            say "$out" | tail -n 4
            fail "juicefs format failed (exit $status)."
        fi
    elif [ -z "$passphrase" ]; then
        fail "The JuiceFS passphrase (keyring item rsa-passphrase) is not in the keyring; the volume needs it."
    fi

    cache_settings
    mkdir -p "$cache" || fail "Couldn't create the cache folder $cache."
    # The metadata URL and the mount point first: juicefs shows its arguments cut at 255 bytes as
    # its command line, and its daemon is found by the mount point there. Its metadata backup
    # into the bucket (hourly, its default) stays on, so the drive outlives this computer.
    out=$(
        exec {lock_fd}>&-
        export_juicefs_secrets
        exec "$juicefs" mount "$meta_url" "$mp" -d --cache-dir "$cache" --cache-size "$size" \
            --log "$juicefs_log" </dev/null 2>&1
    )
    status=$?
    unset passphrase meta_password
    if [ "$status" != 0 ]; then
        say "$out" | tail -n 3
        log_tail
        fail "juicefs mount failed (exit $status): $(say "$out" | grep -m1 '<FATAL>' | sed 's/.*<FATAL>: //')"
    fi
    say "$out" | tail -n 1
}

do_unmount() { # [--force]
    local juicefs
    is_mount_point "$mp" || {
        say "$mp is not mounted."
        exit 0
    }
    if juicefs=$(find_juicefs); then
        "$juicefs" umount "$@" "$mp" 2>&1 && exit 0
        [ $# = 0 ] && exit 1
    fi
    # A missing juicefs, or a forced unmount it could not make: detach it lazily ourselves.
    unmount_lazily 2>&1
}

do_stop() {
    local pids
    pids=$(juicefs_daemons "$mp")
    [ -n "$pids" ] || exit 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    for _ in $(seq 30); do
        pids=$(juicefs_daemons "$mp")
        [ -n "$pids" ] || exit 0
        sleep 0.1
    done
    say "juicefs did not end after SIGTERM; SIGKILL $(say "$pids" | tr '\n' ' ')"
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null
    exit 0
}

do_status() {
    is_mount_point "$mp" || {
        say "$mp is not mounted."
        exit 1
    }
    # A listing, not a stat: the kernel answers a stat of the root from its attribute cache for a
    # while after the server stopped, a listing only the server answers. Asked first: a server
    # that doesn't answer can't name itself either, and a long mount point may be cut from its
    # command line, so without an answer the daemon search could come back empty.
    timeout --foreground -k 1 "$status_seconds" ls -fa -- "$mp" >/dev/null 2>&1
    listing=$?
    if [ "$listing" -ge 124 ]; then
        say "$mp is not answering (no reply within $status_seconds s)."
        exit 2
    fi
    [ -n "$(juicefs_daemons "$mp")" ] || {
        say "$mp is mounted, but no juicefs daemon serves it."
        exit 2
    }
    if [ "$listing" = 0 ]; then
        say "$mp is mounted and answering."
        exit 0
    fi
    say "$mp is not answering (its listing failed)."
    exit 2
}

case "${1:-}" in
mount) do_mount ;;
unmount) do_unmount ;;
force-unmount) do_unmount --force ;;
stop) do_stop ;;
status) do_status ;;
pids) juicefs_daemons "$mp" ;;
*)
    say "usage: drive-mount-fskit.sh mount|unmount|force-unmount|stop|status|pids (got \"${1:-}\")"
    exit 64
    ;;
esac
