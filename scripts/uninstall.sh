#!/bin/bash
# Removes Nimbrel Storage for the user who runs it: the installed program (the files
# `cmake --install` listed in its manifest, and the folders it made), what the program keeps for
# this user (settings, logs, caches, the bucket's keys in the keyring, the user units), and stops
# everything of it that still runs (the application, the drives' mounts, the WebDAV bridge, be it
# the service or one started by hand).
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
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "uninstall.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
prefix=${prefix%/}
service=com.radivadivivererireve.nimbrelstorage
state=$HOME/.nimbrel-storage
say() { printf '%s\n' "$*"; }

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

# 1. What runs: the application, the drives, the bridge.
if [ -x "$prefix/bin/nimbrel-storage" ]; then
    timeout 40 "$prefix/bin/nimbrel-storage" --quit && say "Quit Nimbrel Storage (if it ran)."
fi
for drive in "$HOME/Volumes/NimbrelDrive" "$HOME/Volumes/127.0.0.1"; do
    if awk -v mp="$drive" '$2 == mp { found = 1 } END { exit !found }' /proc/self/mounts; then
        fusermount3 -u "$drive" 2>/dev/null || fusermount3 -uz "$drive"
        say "Unmounted $drive."
    fi
done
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
rm -rf "$config/nimbrel-storage" "${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel-storage" \
    "${XDG_RUNTIME_DIR:-/nonexistent}/nimbrel-storage"
say "Removed the settings, the helper's units and the caches (the WebDAV write cache included)."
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
fi
if [ "$destroy" = 1 ]; then
    command -v secret-tool >/dev/null && secret-tool clear service "$service" account rsa-passphrase 2>/dev/null
    say "Destroyed the drive's key, its passphrase and its metadata."
elif [ -d "$state" ]; then
    say "Kept the drive's key and metadata in $state (and the passphrase in the keyring)."
fi
rmdir "$HOME/Volumes/NimbrelDrive" "$HOME/Volumes/127.0.0.1" "$HOME/Volumes" 2>/dev/null
say "Done."
