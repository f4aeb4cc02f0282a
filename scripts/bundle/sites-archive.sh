#!/bin/bash
# Moves projects of ~/Sites into Nimbrel Drive and back.
#
#   sites-archive.sh archive NAME [REASON]   copies ~/Sites/NAME into the drive, checks the copy,
#                                            adds "NAME<TAB>date<TAB>REASON" to
#                                            ~/.nimbrel-storage/archived.tsv, then removes the
#                                            local folder
#   sites-archive.sh pull NAME               copies the project from the drive back to
#                                            ~/Sites/NAME (never over an existing one)
#
# The drive must be mounted (either backend, in ~/Volumes). Every failure is one line on standard
# error and exit status 1, and leaves the project where it was: a restore is copied under a
# temporary name and renamed into place at the end; an archive removes the local folder only
# after the copy in the drive (and, for the WebDAV drive, in the bucket behind it) matches it,
# and removes a copy that doesn't. A copy that takes longer than NB_TRANSFER_LIMIT seconds
# (default 600: the bucket stopped answering) is abandoned the same way.
#
# The WebDAV drive is used only while the bridge's port is held by this user, and the bucket is
# read back through the bridge with the user's credential (drive-bridge-access.sh).
set -u
say() { printf '%s\n' "$*"; }
die() {
    printf '%s\n' "$*" >&2
    exit 1
}

usage="usage: sites-archive.sh archive NAME [REASON] | pull NAME"
[ $# -ge 2 ] || die "$usage"
command=$1 name=$2 reason=${3:-archived by hand}
case "$command" in
archive) [ $# -le 3 ] || die "$usage" ;;
pull) [ $# = 2 ] || die "$usage" ;;
*) die "$usage" ;;
esac

# A name is one folder of ~/Sites and one field of the list.
valid_text() { [[ "$1" != *[[:cntrl:]]* ]]; }
if [ -z "$name" ] || [ "$name" = . ] || [ "$name" = .. ] || [[ "$name" == */* ]] ||
    [[ "$name" == -* ]] || ! valid_text "$name"; then
    die "Not a project name: names are folder names in ~/Sites, without / or control characters, not starting with -."
fi
valid_text "$reason" || die "The reason can't hold tabs, line breaks or other control characters."

home=${HOME:?}
sites=$home/Sites
list_dir=$home/.nimbrel-storage
list=$list_dir/archived.tsv
# Volumes live in the real home (the user database's), which the drive's mounts use.
real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
volumes=${real_home:-$home}/Volumes

# The mounted drive: JuiceFS at Volumes/NimbrelDrive, else the WebDAV bridge's volume. Prints
# "<mount point> <source>".
find_drive() {
    local point source
    for point in "$volumes/NimbrelDrive" "$volumes"/*; do
        [ -d "$point" ] || continue
        source=$(findmnt -n -o SOURCE --mountpoint "$point" 2>/dev/null) || continue
        [ -n "$source" ] || continue
        if [ "$point" = "$volumes/NimbrelDrive" ] || [[ "$source" == http://*:9007/ ]]; then
            printf '%s %s\n' "$point" "$source"
            return 0
        fi
    done
    return 1
}
drive_line=$(find_drive) || die "Nimbrel Drive is not mounted: open it from the tray icon, then try again."
drive=${drive_line% *} source=${drive_line##* }
transfer_limit=${NB_TRANSFER_LIMIT:-600}
[[ "$transfer_limit" =~ ^[1-9][0-9]{0,5}$ ]] || transfer_limit=600
case "$command" in
archive) outcome="nothing was archived" ;;
*) outcome="nothing was restored" ;;
esac
if [[ "$source" == http://* ]]; then
    # shellcheck source-path=SCRIPTDIR source=drive-bridge-access.sh
    . "$(dirname "${BASH_SOURCE[0]}")/drive-bridge-access.sh" || die "drive-bridge-access.sh is missing."
    bridge_port_is_ours "$bridge_port" || die "Nimbrel Drive can't be used: $bridge_error; $outcome."
fi

# bounded COMMAND...: runs COMMAND, ended when it takes longer than the transfer limit; 124 then.
bounded() {
    timeout --kill-after=10 "$transfer_limit" "$@"
    local status=$?
    [ "$status" = 137 ] && status=124
    return "$status"
}
stalled() { die "The bucket did not answer within $transfer_limit s; $outcome."; }

temp=
cleanup() { [ -n "$temp" ] && timeout --kill-after=5 60 rm -rf -- "$temp"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# compare A B [URL]: whether the trees match byte for byte; with URL (the WebDAV bridge serving
# B), also that the bridge serves every file of A, waiting for the drive's delayed uploads.
compare() {
    python3 - "$@" <<'PY'
import base64, filecmp, os, sys, time, urllib.parse, urllib.request
a, b = sys.argv[1], sys.argv[2]
url = sys.argv[3] if len(sys.argv) > 3 else None
auth = os.environ.pop("NB_BRIDGE_AUTH", None)
def files(root):
    if os.path.isfile(root):
        return [""]
    out = []
    for d, dirs, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(d, n), root))
    return sorted(out)
fa, fb = files(a), files(b)
if fa != fb:
    print("the copy holds other files than the original", file=sys.stderr)
    sys.exit(1)
for f in fa:
    pa, pb = os.path.join(a, f) if f else a, os.path.join(b, f) if f else b
    try:
        same = filecmp.cmp(pa, pb, shallow=False)
    except OSError as e:
        print(f"can't read {f or os.path.basename(a)}: {e.strerror}", file=sys.stderr)
        sys.exit(1)
    if not same:
        print(f"{f or os.path.basename(a)} differs in the copy", file=sys.stderr)
        sys.exit(1)
if url:
    deadline = time.monotonic() + 120
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    if auth:
        opener.addheaders = [("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())]
    for f in fa:
        path = os.path.join(a, f) if f else a
        with open(path, "rb") as fh:
            want = fh.read()
        while True:
            try:
                with opener.open(url + urllib.parse.quote(f), timeout=30) as r:
                    if r.read() == want:
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                print(f"{f or os.path.basename(a)} did not reach the bucket within 2 minutes", file=sys.stderr)
                sys.exit(1)
            time.sleep(1)
PY
}

case "$command" in
pull)
    [ -e "$drive/$name" ] || die "$name is not in Nimbrel Drive ($drive)."
    if [ -e "$sites/$name" ] || [ -L "$sites/$name" ]; then
        die "$sites/$name already exists; nothing was restored."
    fi
    mkdir -p -- "$sites" || die "Can't create $sites."
    temp=$(mktemp -d "$sites/.$name.restoring.XXXXXX") || die "Can't write in $sites."
    # Timestamps only: the drive has no ACLs to copy, and asking for them fails.
    bounded cp -R --preserve=timestamps -- "$drive/$name" "$temp/$name" 2>/dev/null
    case $? in
    0) ;;
    124) stalled ;;
    *) die "Couldn't copy $name from Nimbrel Drive; nothing was restored." ;;
    esac
    compare "$drive/$name" "$temp/$name" 2>/dev/null ||
        die "The copy of $name read back differently; nothing was restored."
    # -n: an existing ~/Sites/NAME that appeared meanwhile is left alone.
    mv -n -T -- "$temp/$name" "$sites/$name" 2>/dev/null
    [ -e "$temp/$name" ] && die "$sites/$name already exists; nothing was restored."
    say "Restored $name to $sites/$name."
    ;;
archive)
    [ -e "$sites/$name" ] && [ ! -L "$sites/$name" ] || die "$sites/$name does not exist."
    if [ -e "$drive/$name" ] || [ -L "$drive/$name" ]; then
        die "$name is already in Nimbrel Drive; nothing was archived."
    fi
    # Copied straight to its place: the WebDAV drive can't rename a folder whose files are still
    # uploading. Until the check below passes, any way this script ends removes the copy again.
    temp=$drive/$name
    bounded cp -R --preserve=timestamps -- "$sites/$name" "$drive/$name" 2>/dev/null
    case $? in
    0) ;;
    124) stalled ;;
    *) die "Couldn't copy $name into Nimbrel Drive; nothing was archived." ;;
    esac
    bridge='' auth=''
    if [[ "$source" == http://* ]]; then
        bridge=$source$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$name")
        [ -d "$sites/$name" ] && bridge=$bridge/
        bridge_credential || die "Nimbrel Drive can't be checked: $bridge_error; $sites/$name was kept."
        # Checked again right before the credential goes out: the bridge may have been restarted.
        bridge_port_is_ours "$bridge_port" ||
            die "The copy of $name can't be checked: $bridge_error; $sites/$name was kept."
        auth=$bridge_user:$bridge_pass
    fi
    # The credential reaches python through its environment, never its arguments.
    if ! NB_BRIDGE_AUTH=$auth compare "$sites/$name" "$drive/$name" $bridge; then
        die "The copy of $name in Nimbrel Drive doesn't match; $sites/$name was kept."
    fi
    temp=
    [ -d "$list_dir" ] || mkdir -m 0700 -- "$list_dir" || die "Can't create $list_dir; $sites/$name was kept."
    printf '%s\t%s\t%s\n' "$name" "$(date -u +%Y-%m-%d)" "$reason" >>"$list" ||
        die "Can't write $list; $sites/$name was kept."
    rm -rf -- "${sites:?}/$name" || die "Archived, but $sites/$name could not be removed."
    say "Archived $name to Nimbrel Drive."
    ;;
esac
