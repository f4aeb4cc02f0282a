#!/bin/bash
# Pins, evicts and checks files of Nimbrel Drive in juicefs's local cache. Run by the application
# (or its helper agent) as:
#   drive-pin.sh pin PATH THREADS | evict PATH | check PATH
# PATH lies on the drive (NB_FSKIT_MOUNT, else NimbrelDrive in the volumes folder). The work is
# juicefs warmup's (--evict, --check): its summary line ("warmup cache: 3 files (12 MiB bytes)",
# "evict cache: …", "check cache: 3 files checked, 6.0 MiB of 12 MiB (50.0%) cached") and its
# exit status are the result. Ending this run ends juicefs warmup, which cancels the daemon's job.
set -u
# shellcheck source-path=SCRIPTDIR source=drive-juicefs-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/drive-juicefs-common.sh" || exit 3

usage() {
    echo "usage: drive-pin.sh pin PATH THREADS | evict PATH | check PATH ($*)"
    exit 64
}

verb=${1:-}
path=${2:-}
case "$verb" in
pin)
    [ $# = 3 ] || usage "pin takes a path and a thread count"
    if ! [[ "$3" =~ ^[1-9][0-9]{0,2}$ ]] || [ "$3" -gt 256 ]; then usage "threads must be 1-256, got \"$3\""; fi
    ;;
evict | check) [ $# = 2 ] || usage "$verb takes one path" ;;
*) usage "unknown verb \"$verb\"" ;;
esac
case "$path" in
/*) ;;
*) usage "the path must be absolute" ;;
esac

mp=$(drive_mount_point)
if [ "$path" != "$mp" ] && [[ "$path" != "$mp"/* ]]; then
    echo "$path is not on Nimbrel Drive ($mp)."
    exit 1
fi
if ! is_mount_point "$mp"; then
    echo "$path is not on Nimbrel Drive: $mp is not mounted."
    exit 1
fi

juicefs=$(find_juicefs) || {
    echo "juicefs is not installed (looked in /usr/local/bin, /usr/bin, ~/.local/bin and the search path)."
    exit 1
}
# Older juicefs prints another check line, which the application would not read. The verdict is
# kept per juicefs binary (its path, and the inode, size and change time of the file it names) in
# a private file, so that a pin asks juicefs for its version only after juicefs was replaced.
state=$HOME/.nimbrel-storage
version_file=$state/juicefs-version
stamp=$(stat -L -c '%d %i %s %.9Z %.9Y' -- "$juicefs" 2>/dev/null) || stamp=""
checked=""
[ -n "$stamp" ] && [ -O "$version_file" ] && [ ! -L "$version_file" ] &&
    IFS= read -r -d '' checked <"$version_file"
if [ -z "$stamp" ] || [ "$checked" != "$juicefs"$'\n'"$stamp"$'\n' ]; then
    version=$(timeout --foreground -k 2 10 "$juicefs" --version 2>/dev/null | sed -n 's/^juicefs version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
    read -r major minor <<<"$version"
    if ! [[ "${major:-}" =~ ^[0-9]+$ && "${minor:-}" =~ ^[0-9]+$ ]] ||
        [ "$major" -lt 1 ] || { [ "$major" = 1 ] && [ "$minor" -lt 3 ]; }; then
        echo "juicefs at $juicefs is ${major:+version $major.$minor, }older than 1.3 or unreadable; install juicefs 1.3 or later."
        exit 1
    fi
    # Only into the user's own private folder; written whole, then renamed, so that a pin running
    # at the same time reads the old verdict or the new one. A folder we can't use costs only the
    # check on the next pin.
    if [ -n "$stamp" ] && [ -d "$state" ] && [ ! -L "$state" ] && [ -O "$state" ]; then
        (
            umask 077
            printf '%s\n%s\n' "$juicefs" "$stamp" >"$version_file.$$" &&
                mv -f -- "$version_file.$$" "$version_file"
        ) 2>/dev/null || rm -f -- "$version_file.$$"
    fi
fi

case "$verb" in
pin) exec "$juicefs" warmup --threads "$3" "$path" 2>&1 ;;
evict) exec "$juicefs" warmup --evict "$path" 2>&1 ;;
check) exec "$juicefs" warmup --check "$path" 2>&1 ;;
esac
