#!/bin/bash
# Removes Nimbrel Storage for the user who runs it: the installed program (the files
# `cmake --install` listed in its manifest, and the folders it made), what the program keeps for
# this user (settings, logs, caches, the bucket's keys in the keyring, the user units), and stops
# everything of it that still runs (the application, the drives' mounts, the WebDAV bridge, be it
# the service or one started by hand).
#
# No file saved in the WebDAV drive is lost: before the drive is unmounted its write cache may
# drain (up to 2 minutes without an upload going through, saying what it waits for), and what is
# still not in the bucket after the unmount is moved to "~/Nimbrel Drive unsent files/<date and
# time>/", each file named. The write cache is deleted only once it holds nothing unsent.
#
# The drive's key stays unless asked otherwise: the JuiceFS passphrase in the keyring (the item
# rsa-passphrase), the key file ~/.nimbrel-storage/juicefs-rsa-key.pem, and
# with them the metadata database sites.db and the list of archived projects archived.tsv.
# Without the passphrase and the key file nobody can read the files the JuiceFS drive stored in
# the bucket.
#
#   bash scripts/uninstall.sh [--prefix DIR] [--manifest FILE] [--destroy-drive-keys]
#
#   --prefix DIR          where it was installed (default ~/.local)
#   --manifest FILE       the install's manifest (default build/install_manifest.txt beside this
#                         script's folder); without one, the files an install writes are
#                         removed by name
#   --destroy-drive-keys  also remove the drive's key, passphrase and metadata, after a warning
#                         that must be answered "destroy"
#
# Run it as the user, not with sudo: for a system prefix (/usr/local) remove the installed files as
# root first (README), then run this with --prefix for the rest. Every step says what it did.
set -u

prefix=$HOME/.local
manifest=$(dirname "$(readlink -f "$0")")/../build/install_manifest.txt
destroy=0
while [ $# -gt 0 ]; do
    case $1 in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --manifest) manifest=${2:?--manifest needs a file}; shift 2 ;;
    --destroy-drive-keys) destroy=1; shift ;;
    -h | --help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
prefix=${prefix%/}
service=com.radivadivivererireve.nimbrelstorage
state=$HOME/.nimbrel-storage
volumes=${NIMBREL_STORAGE_VOLUMES_DIR:-}
[ "${volumes:0:1}" = / ] || volumes=$HOME/Volumes
volumes=${volumes%/}
webdav_drive=$volumes/127.0.0.1
webdav_cache=${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel-storage/webdav
unsent_root="$HOME/Nimbrel Drive unsent files"
# How long the drain may go without an upload going through (tests shorten it).
drain_limit=${NIMBREL_STORAGE_DRAIN_SECONDS:-120}
say() { printf '%s\n' "$*"; }
is_mounted() { awk -v mp="$1" '$2 == mp { found = 1 } END { exit !found }' /proc/self/mounts; }

# The write cache of the WebDAV drive (rclone's): each file's copy at vfs/<remote>/<path>, its
# record at vfsMeta/<remote>/<path>, whose "Dirty" stays true until the upload has gone through.
# Prints, each ended by a NUL, "<remote>/<path>" of every copy whose record does not say it was
# sent (a record rclone could not read counts as unsent: rclone would drop that copy).
unsent_files() {
    local meta=$webdav_cache/vfsMeta record
    [ -d "$meta" ] || return 0
    (cd "$meta" && find . -mindepth 2 -type f -print0) | while IFS= read -r -d '' record; do
        record=${record#./}
        [ -f "$webdav_cache/vfs/$record" ] && [ ! -L "$webdav_cache/vfs/$record" ] || continue
        grep -qE '^[[:space:]]*"Dirty":[[:space:]]*false[[:space:]]*$' "$meta/$record" 2>/dev/null &&
            continue
        printf '%s\0' "$record"
    done
}
# "a.txt, sub/b.txt, …" from the names given, their remote folder left out.
unsent_summary() {
    local text= shown=0 name
    for name in "$@"; do
        if [ "$shown" = 5 ]; then text="$text, …"; break; fi
        text="${text:+$text, }${name#*/}"
        shown=$((shown + 1))
    done
    printf '%s' "$text"
}
files() { [ "$1" = 1 ] && printf '1 file' || printf '%s files' "$1"; }

# Waits while the live drive uploads what its cache holds, until nothing is left or no upload has
# gone through for drain_limit seconds.
drain_write_cache() {
    local -a before now
    local -A still
    local name since=$SECONDS
    mapfile -d '' before < <(unsent_files)
    [ "${#before[@]}" -gt 0 ] || return 0
    say "Waiting for $(files "${#before[@]}") of Nimbrel Drive to reach the bucket: $(unsent_summary "${before[@]}")"
    while [ $((SECONDS - since)) -lt "$drain_limit" ]; do
        sleep 1
        mapfile -d '' now < <(unsent_files)
        if [ "${#now[@]}" = 0 ]; then
            say "Every file of Nimbrel Drive reached the bucket."
            return 0
        fi
        still=()
        for name in "${now[@]}"; do still[$name]=1; done
        for name in "${before[@]}"; do
            if [ -z "${still[$name]+set}" ]; then since=$SECONDS; break; fi
        done
        [ "${#now[@]}" = "${#before[@]}" ] ||
            say "Waiting for $(files "${#now[@]}") of Nimbrel Drive to reach the bucket: $(unsent_summary "${now[@]}")"
        before=("${now[@]}")
    done
    say "$(files "${#before[@]}") of Nimbrel Drive did not reach the bucket within $drain_limit s of the last upload: they are kept aside."
}

# Once nothing serves the cache: moves each unsent copy to a new folder of unsent_root under its
# path in the drive, replacing nothing, and removes its record. Fails when one stays in the cache.
keep_unsent_files() {
    local -a left
    local record path target folder stamp n=1 base stem ext i stuck=0
    mapfile -d '' left < <(unsent_files)
    [ "${#left[@]}" -gt 0 ] || return 0
    stamp=$(date '+%Y-%m-%d %H-%M-%S')
    folder="$unsent_root/$stamp"
    (umask 077 && mkdir -p "$unsent_root")
    until mkdir -m 0700 "$folder" 2>/dev/null; do
        n=$((n + 1))
        folder="$unsent_root/$stamp ($n)"
        if [ "$n" -gt 99 ]; then
            say "Can't create a folder in $unsent_root: the unsent files stay in $webdav_cache."
            return 1
        fi
    done
    for record in "${left[@]}"; do
        path=${record#*/}
        target=$folder/$path
        if ! (umask 077 && mkdir -p "$(dirname "$target")"); then
            say "Couldn't keep $path out of the write cache: it stays in $webdav_cache/vfs/$record"
            stuck=1
            continue
        fi
        # The same path from two remote folders: "name (2).ext".
        base=${target##*/} stem=$target ext= i=1
        if [[ $base == ?*.* ]]; then stem=${target%.*} ext=.${target##*.}; fi
        while [ -e "$target" ] || [ -L "$target" ]; do
            i=$((i + 1))
            target="$stem ($i)$ext"
        done
        mv -n -T -- "$webdav_cache/vfs/$record" "$target" 2>/dev/null
        if [ -e "$webdav_cache/vfs/$record" ] || [ ! -e "$target" ]; then
            say "Couldn't keep $path out of the write cache: it stays in $webdav_cache/vfs/$record"
            stuck=1
            continue
        fi
        rm -f -- "$webdav_cache/vfsMeta/$record"
        say "Kept $path, which never reached the bucket, as $target"
    done
    rmdir "$folder" 2>/dev/null
    return "$stuck"
}

if [ "$destroy" = 1 ]; then
    cat <<EOF
WARNING: this destroys Nimbrel Drive's key: the JuiceFS passphrase in your keyring, the key file
$state/juicefs-rsa-key.pem and the metadata database $state/sites.db.
Every file the JuiceFS drive stored in the bucket becomes unreadable for good, by anyone, unless
you have a copy of the passphrase and the key file elsewhere (README: "Back up the drive's key").
EOF
    printf 'Type "destroy" to destroy them, anything else to keep them: '
    answer=
    read -r answer
    if [ "$answer" != destroy ]; then
        say "Keeping the drive's key; removing the rest."
        destroy=0
    fi
fi

# 1. What runs: the application, the drives, the bridge. The WebDAV drive's cache drains first,
# while the application and the bridge still run (without a service manager the bridge may be the
# application's own). A drive whose rclone is gone (the look at it fails) uploads nothing more.
# Every bounded child runs with --foreground: in a group of its own it would lose the terminal.
if is_mounted "$webdav_drive" && timeout --foreground 5 stat -- "$webdav_drive" >/dev/null 2>&1; then
    drain_write_cache
fi
if [ -x "$prefix/bin/nimbrel-storage" ]; then
    timeout --foreground 40 "$prefix/bin/nimbrel-storage" --quit && say "Quit Nimbrel Storage (if it ran)."
fi
for drive in "$volumes/NimbrelDrive" "$webdav_drive"; do
    if is_mounted "$drive"; then
        timeout --foreground 20 fusermount3 -u "$drive" 2>/dev/null ||
            timeout --foreground 20 fusermount3 -uz "$drive"
        say "Unmounted $drive."
    fi
done
unsent_kept=0
keep_unsent_files || unsent_kept=1
if [ -x "$prefix/lib/nimbrel-storage/Resources/scripts/drive-mount-fskit.sh" ]; then
    bash "$prefix/lib/nimbrel-storage/Resources/scripts/drive-mount-fskit.sh" stop >/dev/null 2>&1
fi
if systemctl --user show-environment >/dev/null 2>&1; then
    for unit in nimbrel-storage-drive.service nimbrel-storage-helper.socket \
        nimbrel-storage-helper.service; do
        if systemctl --user cat "$unit" >/dev/null 2>&1; then
            systemctl --user disable --now "$unit" >/dev/null 2>&1
            say "Stopped and disabled $unit."
        fi
    done
else
    say "No user service manager answers: no service to stop (that is harmless)."
fi
# A bridge started by hand (drive-bridge.sh in a terminal) runs as "rclone serve webdav nbdrive:…"
# of this user; only those are ended, by their process id.
uid=$(id -u)
for dir in /proc/[0-9]*; do
    [ "$(stat -c %u "$dir" 2>/dev/null)" = "$uid" ] || continue
    cmdline=$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null) || continue
    case $cmdline in
    "rclone serve webdav nbdrive:"*)
        kill "${dir#/proc/}" 2>/dev/null && say "Stopped the WebDAV bridge (process ${dir#/proc/})."
        ;;
    esac
done

# 2. The installed program.
if [ -r "$manifest" ]; then
    files=$(awk -v p="$prefix/" 'index($0, p) == 1' "$manifest")
else
    say "No install manifest at $manifest: removing the installed files by name."
    files=$(printf '%s\n' "$prefix/bin/nimbrel-storage" \
        "$prefix/share/applications/nimbrel-storage.desktop" \
        "$prefix/share/icons/hicolor/256x256/apps/nimbrel-storage.png" \
        "$prefix/share/systemd/user/nimbrel-storage-drive.service" \
        "$prefix/share/kio/servicemenus/nimbrel-storage-pin.desktop" \
        "$prefix/share/nautilus/scripts/Pin in Nimbrel Drive" \
        "$prefix/share/nautilus/scripts/Evict from Nimbrel Drive" \
        "$prefix/share/nautilus-python/extensions/nimbrel_storage.py")
    rm -rf "$prefix/lib/nimbrel-storage"
fi
if [ -n "$files" ]; then
    printf '%s\n' "$files" | xargs -d '\n' rm -f
    say "Removed the installed files under $prefix."
fi
# Python's compiled copies of the Nautilus extension, and the folders the install made, when empty.
rm -f "$prefix"/share/nautilus-python/extensions/__pycache__/nimbrel_storage.*.pyc
[ -d "$prefix/lib/nimbrel-storage" ] && find "$prefix/lib/nimbrel-storage" -depth -type d -empty -delete
rmdir "$prefix/share/nautilus-python/extensions/__pycache__" \
    "$prefix/share/nautilus-python/extensions" "$prefix/share/nautilus-python" \
    "$prefix/share/nautilus/scripts" "$prefix/share/nautilus" \
    "$prefix/share/kio/servicemenus" "$prefix/share/kio" \
    "$prefix/share/systemd/user" "$prefix/share/systemd" 2>/dev/null
if systemctl --user show-environment >/dev/null 2>&1; then
    systemctl --user daemon-reload
fi

# 3. The user's own state.
config=${XDG_CONFIG_HOME:-$HOME/.config}
rm -f "$config/systemd/user/nimbrel-storage-helper.socket" \
    "$config/systemd/user/nimbrel-storage-helper.service"
rmdir "$config/systemd/user" "$config/systemd" 2>/dev/null
rm -rf "$config/nimbrel-storage" "${XDG_RUNTIME_DIR:-/nonexistent}/nimbrel-storage"
if [ "$unsent_kept" = 0 ]; then
    rm -rf "${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel-storage"
    say "Removed the settings, the helper's units and the caches (the WebDAV write cache included)."
else
    say "Removed the settings and the helper's units; kept the caches in ${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel-storage, whose WebDAV write cache still holds files that never reached the bucket."
fi
if command -v secret-tool >/dev/null; then
    for account in r2-access-key r2-secret-key s3-access-key s3-secret-key cf-analytics-token; do
        secret-tool clear service "$service" account "$account" 2>/dev/null
    done
    say "Removed the bucket's keys and the analytics token from the keyring."
fi
if [ -d "$state" ]; then
    keep=(juicefs-rsa-key.pem sites.db sites.db-wal sites.db-shm sites.db-journal archived.tsv)
    [ "$destroy" = 1 ] && keep=()
    for entry in "$state"/* "$state"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        kept=0
        for name in "${keep[@]}"; do [ "${entry##*/}" = "$name" ] && kept=1; done
        [ "$kept" = 1 ] || rm -rf "$entry"
    done
    rmdir "$state" 2>/dev/null
    # Among them the bridge's certificates and keys (bridge-tls), a credential left by an older
    # version (bridge-credential), and the pid file and log of a bridge the application ran.
    say "Removed the logs, the bridge's certificates and the rest of what the program kept in $state."
fi
if [ "$destroy" = 1 ]; then
    command -v secret-tool >/dev/null && secret-tool clear service "$service" account rsa-passphrase 2>/dev/null
    say "Destroyed the drive's key, its passphrase and its metadata."
elif [ -d "$state" ]; then
    say "Kept the drive's key and metadata in $state (and the passphrase in the keyring)."
fi
rmdir "$volumes/NimbrelDrive" "$webdav_drive" "$volumes" 2>/dev/null
say "Done."
