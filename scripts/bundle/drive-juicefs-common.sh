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
# The path reaches awk through the environment: -v would read escapes such as \t and \\ in it.
is_mount_point() {
    NB_POINT=$1 awk '
        function unescape(s) {
            gsub(/\\040/, " ", s); gsub(/\\011/, "\t", s); gsub(/\\012/, "\n", s); gsub(/\\134/, "\\", s)
            return s
        }
        unescape($5) == ENVIRON["NB_POINT"] { found = 1 }
        END { exit !found }' /proc/self/mountinfo
}

# The processes a juicefs mount at $1 names as its own, one pid a line: the server ("Pid") and
# its supervisor ("PPid") in juicefs's settings at the root of the mount (".jfs.config" with
# --prefix-internal, else ".config"; indented JSON). juicefs answers that file itself, without
# its metadata engine or object store; the read is bounded all the same, as a hung mount never
# answers (timeout --foreground: cat stays in the caller's process group, which its end reaches).
# Fails when the mount is not listed or gave no such answer.
juicefs_mount_pids() {
    local mp=$1 name text status
    is_mount_point "$mp" || return 1
    for name in .jfs.config .config; do
        text=$(timeout --foreground -k 1 3 cat -- "$mp/$name" 2>/dev/null)
        status=$?
        [ "$status" = 0 ] && break
        # No answer in time: the other name would not be answered either.
        [ "$status" -ge 124 ] && return 1
    done
    [ "$status" = 0 ] || return 1
    sed -n 's/^ "P\{0,1\}Pid": \([1-9][0-9]*\),\{0,1\}$/\1/p' <<<"$text" | grep .
}

# Our own juicefs processes that serve mount point $1, one pid a line. juicefs shows its
# arguments joined by spaces and cut at 255 bytes as its command line, so the program is what
# comes before " mount ". While the mount answers, the processes it names are its daemons,
# however long its command line; otherwise the mount point must stand whole in the rest of the
# command line, whatever characters it holds.
juicefs_daemons() {
    local mp=$1 named dir pid command program words
    named=$(juicefs_mount_pids "$mp") || named=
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
        if [ -n "$named" ]; then
            [[ $'\n'"$named"$'\n' == *$'\n'"$pid"$'\n'* ]] || continue
        else
            [[ " ${command#* mount } " == *" $mp "* ]] || continue
        fi
        printf '%s\n' "$pid"
    done
}
