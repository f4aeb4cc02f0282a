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
# and removes a copy that doesn't. A copy that makes no progress for NB_TRANSFER_LIMIT seconds
# (default 600: the bucket stopped answering) is abandoned the same way. A failure names its
# cause: the first error of the copy, or what the drive can't hold.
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
# Volumes live in the real home (the user database's), which the drive's mounts use, unless
# NIMBREL_STORAGE_VOLUMES_DIR (an absolute folder) moves them, as it does for the application.
if [[ "${NIMBREL_STORAGE_VOLUMES_DIR:-}" == /* ]]; then
    volumes=$NIMBREL_STORAGE_VOLUMES_DIR
else
    real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
    volumes=${real_home:-$home}/Volumes
fi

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
access_script=
if [[ "$source" == http://* ]]; then
    access_script=$(dirname "${BASH_SOURCE[0]}")/drive-bridge-access.sh
    # shellcheck source-path=SCRIPTDIR source=drive-bridge-access.sh
    . "$access_script" || die "drive-bridge-access.sh is missing."
    bridge_port_is_ours "$bridge_port" || die "Nimbrel Drive can't be used: $bridge_error; $outcome."
fi

stalled() { die "The bucket did not answer within $transfer_limit s; $outcome."; }

# What a failed run leaves goes: the restore's temporary folder, the archive's copy in the drive.
# The WebDAV drive refuses to remove a folder while files in it are still uploading, so the
# removal is tried again for up to 90 s.
temp=
cleanup() {
    [ -n "$temp" ] || return 0
    local until=$((SECONDS + 90))
    while :; do
        timeout --kill-after=5 $((until - SECONDS > 5 ? until - SECONDS : 5)) rm -rf -- "$temp" 2>/dev/null
        [ -e "$temp" ] || [ -L "$temp" ] || return 0
        [ "$SECONDS" -lt "$until" ] || break
        sleep 2
    done
    printf '%s\n' "The unfinished copy $temp could not be removed; remove it by hand." >&2
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# transfer FROM TO LINKS [URL]: copies FROM to TO (which must not exist) with its timestamps,
# hashing every file as it is read, then reads the copy back and checks it against those hashes,
# so each side is read once. A tree holding pipes, sockets or device files is refused before
# anything is written, and so is one holding symbolic links when LINKS is "no". URL (the WebDAV bridge serving TO): then waits until the bridge
# serves every file as it was copied; the drive uploads them a few seconds after they are closed.
#
# Exit status 0; 1 the copy failed, 2 the copy reads back differently, 3 a file did not reach the
# bucket (each with the cause as one line on standard error); 124 the copy made no progress for
# the transfer limit. The bucket wait ends when no file has arrived for NB_BUCKET_WAIT seconds
# (default 120) plus the time the next few pending files take at 256 KiB/s: it follows the
# upload, however large the project.
transfer() {
    python3 - "$transfer_limit" "${NB_BUCKET_WAIT:-120}" "$access_script" "$@" <<'PY'
import base64, hashlib, heapq, http.client, os, stat, subprocess, sys, threading, time, urllib.parse

sys.stderr.reconfigure(errors="backslashreplace")
stall_limit, bucket_wait = int(sys.argv[1]), sys.argv[2]
bucket_wait = int(bucket_wait) if bucket_wait.isdigit() and 0 < int(bucket_wait) < 10**6 else 120
access_script = sys.argv[3]
source, target, links = sys.argv[4], sys.argv[5], sys.argv[6] == "yes"
url = sys.argv[7] if len(sys.argv) > 7 else None
auth = os.environ.pop("NB_BRIDGE_AUTH", None)
CHUNK = 1 << 20
umask = os.umask(0o077)
os.umask(umask)
SLOWEST_UPLOAD = 256 * 1024  # bytes/s a connection is still taken to be uploading at
top = os.path.basename(source.rstrip("/"))

def shown(rel):
    name = os.path.join(top, rel) if rel else top
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in name)

def fail(status, line):
    print(line, file=sys.stderr)
    sys.stderr.flush()
    os._exit(status)

# The copy and its read-back bump `moved` with every block and entry; a watchdog ends the run when
# it stands still for the transfer limit (a drive whose bucket stopped answering).
moved = [0]
watching = [True]
def watchdog():
    seen, since = -1, time.monotonic()
    while True:
        time.sleep(1)
        if not watching[0]:
            return
        if moved[0] != seen:
            seen, since = moved[0], time.monotonic()
        elif time.monotonic() - since > stall_limit:
            os._exit(124)
threading.Thread(target=watchdog, daemon=True).start()

def kind(mode):
    if stat.S_ISDIR(mode): return "d"
    if stat.S_ISREG(mode): return "f"
    if stat.S_ISLNK(mode): return "l"
    return "s"

def walk(root):
    """(rel, lstat) of root and everything below it, parents first, names sorted."""
    out, pending = [], [""]
    while pending:
        rel = pending.pop()
        path = os.path.join(root, rel) if rel else root
        info = os.lstat(path)
        moved[0] += 1
        out.append((rel, info))
        if stat.S_ISDIR(info.st_mode):
            pending += [os.path.join(rel, n) if rel else n for n in sorted(os.listdir(path), reverse=True)]
    return out

def oserror(e, rel):
    return f"{shown(rel)}: {e.strerror or e}"

try:
    entries = walk(source)
except OSError as e:
    fail(1, oserror(e, os.path.relpath(e.filename, source) if e.filename and e.filename != source else ""))

special = [rel for rel, info in entries if kind(info.st_mode) == "s"]
if special:
    fail(1, f"{shown(special[0])} is a pipe, socket or device file, which an archive can't hold")
linked = [rel for rel, info in entries if kind(info.st_mode) == "l"]
if linked and not links:
    more = f" and {len(linked) - 3} more" if len(linked) > 3 else ""
    fail(1, "it holds symbolic links, which the WebDAV drive can't hold: " +
         ", ".join(shown(rel) for rel in linked[:3]) + more)

def digest_of(path):
    h = hashlib.sha256()
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        while block := os.read(fd, CHUNK):
            h.update(block)
            moved[0] += 1
    finally:
        os.close(fd)
    return h.hexdigest()

def copy_file(src, dst, info):
    h = hashlib.sha256()
    fin = os.open(src, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        fout = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, info.st_mode & 0o777)
        try:
            while block := os.read(fin, CHUNK):
                h.update(block)
                view = memoryview(block)
                while view:
                    view = view[os.write(fout, view):]
                moved[0] += 1
        finally:
            # A drive reports a failed write on close as well.
            os.close(fout)
    finally:
        os.close(fin)
    return h.hexdigest()

# Copy. Folders get their times (and a mode without owner access) once their contents are in.
hashes = {}
current = ""
try:
    for rel, info in entries:
        current = rel
        src = os.path.join(source, rel) if rel else source
        dst = os.path.join(target, rel) if rel else target
        k = kind(info.st_mode)
        if k == "d":
            os.mkdir(dst, (info.st_mode & 0o777) | 0o700)
        elif k == "f":
            hashes[rel] = (info.st_size, copy_file(src, dst, info))
            os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns))
        else:
            os.symlink(os.readlink(src), dst)
            try:
                os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns), follow_symlinks=False)
            except OSError:
                pass  # a link's own time is kept where the file system can
        moved[0] += 1
    for rel, info in reversed(entries):
        if kind(info.st_mode) == "d":
            current = rel
            dst = os.path.join(target, rel) if rel else target
            if info.st_mode & 0o700 != 0o700:
                os.chmod(dst, info.st_mode & 0o777 & ~umask)
            os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns))
except OSError as e:
    fail(1, oserror(e, current))

# Read the copy back: the same entries, and every file as it was read.
try:
    copied = walk(target)
except OSError as e:
    fail(2, f"can't read the copy: {e.strerror or e}")
want = {rel: kind(info.st_mode) for rel, info in entries}
have = {rel: kind(info.st_mode) for rel, info in copied}
if want != have:
    odd = sorted(set(want.items()) ^ set(have.items()))[0][0]
    fail(2, f"{shown(odd)} is missing from the copy or other than the original")
for rel, (size, digest) in hashes.items():
    try:
        same = digest_of(os.path.join(target, rel) if rel else target) == digest
    except OSError as e:
        fail(2, oserror(e, rel))
    if not same:
        fail(2, f"{shown(rel)} differs in the copy")
watching[0] = False
if not url:
    sys.exit(0)

# The bucket, through the bridge: every file, until each is served as copied. Each round asks for
# every file still pending; the bridge answers a file it hasn't got at once, from its own listing.
parts = urllib.parse.urlsplit(url)
headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()} if auth else {}
conn = [None]
def served(rel, digest):
    path = parts.path + (urllib.parse.quote(os.fsencode(rel)) if rel else "")
    try:
        if conn[0] is None:
            conn[0] = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=30)
        conn[0].request("GET", path, headers=headers)
        reply = conn[0].getresponse()
        h = hashlib.sha256()
        while block := reply.read(CHUNK):
            h.update(block)
        return reply.status == 200 and h.hexdigest() == digest
    except (OSError, http.client.HTTPException):
        if conn[0] is not None:
            conn[0].close()
        conn[0] = None
        return False

# Checked again right before the credential goes out: the bridge may have been restarted.
owner = subprocess.run(["bash", "-c", '. "$0" && bridge_port_is_ours "$1" || { printf "%s\\n" "$bridge_error" >&2; exit 1; }',
                        access_script, str(parts.port or 80)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=30)
if owner.returncode != 0:
    fail(4, owner.stderr.strip() or "the bridge's port can't be checked")

pending = list(hashes.items())
last_arrival = time.monotonic()
while pending:
    smallest = heapq.nsmallest(4, (size for _, (size, _) in pending))
    allowed = bucket_wait + sum(smallest) / SLOWEST_UPLOAD
    deadline = last_arrival + allowed
    waiting = []
    for rel, (size, digest) in pending:
        if time.monotonic() > deadline:
            stuck = waiting[0][0] if waiting else rel
            fail(3, f"{shown(stuck)} has not reached it: no file arrived there for {round(allowed)} s")
        if served(rel, digest):
            last_arrival = time.monotonic()
            deadline = last_arrival + allowed
        else:
            waiting.append((rel, (size, digest)))
    if waiting and len(waiting) == len(pending):
        time.sleep(1)
    pending = waiting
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
    # Timestamps only: the drive has no ACLs to copy.
    cause=$(transfer "$drive/$name" "$temp/$name" yes 2>&1 >/dev/null)
    case $? in
    0) ;;
    124) stalled ;;
    2) die "The copy of $name read back differently: $cause; nothing was restored." ;;
    *) die "Couldn't copy $name from Nimbrel Drive: ${cause:-the copy failed}; nothing was restored." ;;
    esac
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
    bridge='' links=yes
    if [[ "$source" == http://* ]]; then
        links=no
        bridge=$source$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$name")
        [ -d "$sites/$name" ] && bridge=$bridge/
        bridge_credential || die "Nimbrel Drive can't be checked: $bridge_error; nothing was archived."
        # The credential reaches python through its environment, never its arguments.
        export NB_BRIDGE_AUTH=$bridge_user:$bridge_pass
    fi
    # Copied straight to its place: the WebDAV drive can't rename a folder whose files are still
    # uploading. Until the check passes, any way this script ends removes the copy again.
    temp=$drive/$name
    cause=$(transfer "$sites/$name" "$drive/$name" "$links" ${bridge:+"$bridge"} 2>&1 >/dev/null)
    case $? in
    0) ;;
    124) stalled ;;
    2) die "The copy of $name in Nimbrel Drive doesn't match: $cause; $sites/$name was kept." ;;
    3) die "The copy of $name didn't reach the bucket: $cause; $sites/$name was kept." ;;
    4) die "The copy of $name can't be checked: $cause; $sites/$name was kept." ;;
    *) die "Couldn't copy $name into Nimbrel Drive: ${cause:-the copy failed}; nothing was archived." ;;
    esac
    temp=
    [ -d "$list_dir" ] || mkdir -m 0700 -- "$list_dir" || die "Can't create $list_dir; $sites/$name was kept."
    printf '%s\t%s\t%s\n' "$name" "$(date -u +%Y-%m-%d)" "$reason" >>"$list" ||
        die "Can't write $list; $sites/$name was kept."
    rm -rf -- "${sites:?}/$name" || die "Archived, but $sites/$name could not be removed."
    say "Archived $name to Nimbrel Drive."
    ;;
esac
