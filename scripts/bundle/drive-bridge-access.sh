# shellcheck shell=bash
# Sourced by drive-bridge.sh and sites-archive.sh: who may talk to the drive's WebDAV bridge on
# 127.0.0.1:9007, and with what credential. A loopback port is open to every account of the
# computer, so the bridge serves only requests that carry its owner's credential, and a client
# sends nothing to the port before it has checked that the socket listening there is its user's.
#
# The credential is a random password made once per user and kept in
# ~/.nimbrel-storage/bridge-credential (the real home, the user database's), mode 0600 in the 0700
# folder: line 1 the password, line 2 the same obscured the way rclone's WebDAV remote takes it.
# It travels in environment variables and request headers only, never in an argument.

# shellcheck disable=SC2034 # read by the scripts that source this
bridge_port=9007 bridge_user=nimbrel

# The uids owning a socket that listens where a connection to 127.0.0.1:PORT would go (127.0.0.1,
# 0.0.0.0, :: or ::ffff:127.0.0.1), one a line. The tables give every account each listener's uid.
bridge_listener_uids() {
    local port
    port=$(printf '%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ local _ state _ _ _ uid _; do
        [ "$state" = 0A ] || continue
        case "$local" in
        0100007F:"$port" | 00000000:"$port" | 00000000000000000000000000000000:"$port" | \
            0000000000000000FFFF00000100007F:"$port")
            printf '%s\n' "$uid"
            ;;
        esac
    done
}

# Sets bridge_error to a printf-formatted line and fails.
bridge_failed() {
    # shellcheck disable=SC2059,SC2034 # the format is ours; read by the callers
    bridge_error=$(printf "$@")
    return 1
}

# Succeeds when nobody else listens on 127.0.0.1:PORT (default the bridge's); otherwise sets
# bridge_error to one line naming the port and the other uid and fails.
bridge_port_is_ours() {
    local port=${1:-$bridge_port} me uid
    me=$(id -u)
    [ -r /proc/net/tcp ] ||
        bridge_failed "can't tell who listens on port %s: /proc/net/tcp can't be read" "$port" ||
        return 1
    for uid in $(bridge_listener_uids "$port"); do
        [ "$uid" = "$me" ] ||
            bridge_failed 'port %s on 127.0.0.1 is held by another user (uid %s), not by your drive bridge; nothing was sent to it' \
                "$port" "$uid" || return 1
    done
    return 0
}

bridge_credential_dir() {
    local home
    # Moved only by tests, which run as users whose real home is not theirs to write in.
    if [[ "${NIMBREL_STORAGE_BRIDGE_CREDENTIAL_DIR:-}" == /* ]]; then
        printf '%s' "$NIMBREL_STORAGE_BRIDGE_CREDENTIAL_DIR"
        return
    fi
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
    printf '%s/.nimbrel-storage' "${home:-${HOME:?}}"
}

# Sets bridge_pass and bridge_pass_obscured from the credential file, making it first when there
# is none. Two first starts at once end with one credential: each writes a file of its own and
# links it into place, and the one whose link fails reads the other's. Sets bridge_error and
# fails when it can't.
bridge_credential() {
    local dir file fresh pass obscured
    dir=$(bridge_credential_dir)
    file=$dir/bridge-credential
    [ -d "$dir" ] || mkdir -m 0700 -- "$dir" 2>/dev/null || [ -d "$dir" ] ||
        bridge_failed "can't create %s" "$dir" || return 1
    if [ -L "$dir" ] || [ "$(stat -c %u "$dir")" != "$(id -u)" ]; then
        bridge_failed '%s is not your own folder' "$dir"
        return 1
    fi
    if [ ! -e "$file" ] && [ ! -L "$file" ]; then
        pass=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
        [ ${#pass} = 64 ] ||
            bridge_failed "can't read random bytes for the bridge's credential" || return 1
        # printf is the shell's own: the password reaches rclone on its standard input only.
        obscured=$(printf '%s' "$pass" | rclone obscure --config /dev/null - 2>/dev/null)
        [ -n "$obscured" ] ||
            bridge_failed "can't obscure the bridge's credential (rclone obscure)" || return 1
        fresh=$(umask 077 && mktemp "$dir/.bridge-credential.XXXXXX") ||
            bridge_failed "can't write in %s" "$dir" || return 1
        printf '%s\n%s\n' "$pass" "$obscured" >"$fresh" && ln -T -- "$fresh" "$file" 2>/dev/null
        rm -f -- "$fresh"
    fi
    if [ -L "$file" ] || [ ! -f "$file" ] || [ "$(stat -c %u:%a "$file")" != "$(id -u):600" ]; then
        bridge_failed '%s must be a file of yours with mode 0600' "$file"
        return 1
    fi
    { read -r bridge_pass && read -r bridge_pass_obscured; } <"$file" 2>/dev/null
    if [ ${#bridge_pass} != 64 ] || [ -z "${bridge_pass_obscured:-}" ]; then
        bridge_failed "%s can't be read; remove it and start the bridge again" "$file"
        return 1
    fi
}
