# shellcheck shell=bash
# Shared by drive-mount-fskit.sh and drive-pin.sh (sourced, never run): where juicefs is, the
# drive's mount point, and the juicefs processes that serve it.

# The drive's mount point: NB_FSKIT_MOUNT, else NimbrelDrive in the volumes folder of the home.
drive_mount_point() {
    printf '%s\n' "${NB_FSKIT_MOUNT:-$HOME/Volumes/NimbrelDrive}"
}

# juicefs where the application's availability check finds it: the path it names in NB_JUICEFS,
# the usual install folders (the search path of scripts holds no ~/.local/bin), then PATH.
find_juicefs() {
    local candidate
    for candidate in "${NB_JUICEFS:-}" /opt/homebrew/bin/juicefs /usr/local/bin/juicefs \
        /usr/bin/juicefs "$HOME/.local/bin/juicefs"; do
        if [ -n "$candidate" ] && [ -f "$candidate" ] && [ -x "$candidate" ]; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    command -v juicefs
}

# Whether $1 is a mount point, from the mount table alone: stat on a hung FUSE mount would hang.
is_mount_point() {
    awk -v point="$1" '
        function unescape(s) {
            gsub(/\\040/, " ", s); gsub(/\\011/, "\t", s); gsub(/\\012/, "\n", s); gsub(/\\134/, "\\", s)
            return s
        }
        unescape($5) == point { found = 1 }
        END { exit !found }' /proc/self/mountinfo
}

# Our own juicefs processes that serve mount point $1, one pid a line. juicefs shows its
# arguments joined by spaces as its command line, so the program is what comes before " mount "
# and the mount point must stand whole in the rest, whatever characters it holds.
juicefs_daemons() {
    local mp=$1 dir pid command program words
    for dir in /proc/[0-9]*; do
        [ -O "$dir" ] || continue
        pid=${dir#/proc/}
        if [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ]; then continue; fi
        # Read without a child process per entry: the process list may be long.
        mapfile -d '' words 2>/dev/null <"$dir/cmdline" || continue
        command="${words[*]}"
        [[ "$command" == *" mount "* ]] || continue
        program=${command%% mount *}
        [ "${program##*/}" = juicefs ] || continue
        [[ " ${command#* mount } " == *" $mp "* ]] || continue
        printf '%s\n' "$pid"
    done
}
