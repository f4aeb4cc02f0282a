#!/bin/bash
# Moves projects of ~/Sites into Nimbrel Drive and back.
#
#   sites-archive.sh archive NAME [REASON]   copies ~/Sites/NAME into the drive, checks the copy,
#                                            adds "NAME<TAB>date<TAB>REASON" to
#                                            ~/.nimbrel-storage/archived.tsv, then removes from
#                                            ~/Sites/NAME what was copied and has not changed since
#   sites-archive.sh pull NAME               copies the project from the drive back to
#                                            ~/Sites/NAME (never over an existing one)
#
# The drive must be mounted (either backend, in ~/Volumes). Every failure is one line on standard
# error and exit status 1, and leaves the project where it was: a restore is copied under a
# temporary name and renamed into place at the end; an archive makes its folder in the drive
# itself (a name already there, made by another run or another computer, is refused and never
# touched), removes local files only after the copy in the drive (and, for the WebDAV drive, in
# the bucket behind it) matches them, and removes a copy of its own that doesn't. A file saved in
# the project while the archive ran is kept, and named in the last line. Two runs for one name on
# this computer exclude each other (a lock in ~/.nimbrel-storage). A copy that makes no progress
# for NB_TRANSFER_LIMIT seconds (default 600: the bucket stopped answering) is abandoned the same
# way; the drive itself fails each request to a bucket that does not answer well within that. A
# failure names its cause: the first error of the copy, or what the drive can't hold. A project
# the WebDAV drive's write cache can't hold beside the drive's floor of free space on its disk
# (NB_CACHE_FLOOR bytes, default 512 MiB, as the drive keeps) is refused before anything is
# copied.
#
# The WebDAV drive's bucket is read back through its bridge over TLS: the bridge must prove it is
# the user's own (its certificate signed by the user's CA) before anything is sent, and this
# script presents the user's client certificate (drive-bridge-access.sh).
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
archive)
    [ $# -le 3 ] || die "$usage"
    outcome="nothing was archived"
    ;;
pull)
    [ $# = 2 ] || die "$usage"
    outcome="nothing was restored"
    ;;
*) die "$usage" ;;
esac

# A name is one folder of ~/Sites and one field of the list.
valid_text() { [[ "$1" != *[[:cntrl:]]* ]]; }
if [ -z "$name" ] || [ "$name" = . ] || [ "$name" = .. ] || [[ "$name" == */* ]] ||
    [[ "$name" == -* ]] || ! valid_text "$name"; then
    die "Not a project name: names are folder names in ~/Sites, without / or control characters, not starting with -."
fi
valid_text "$reason" || die "The reason can't hold tabs, line breaks or other control characters."

# What this script runs, named when missing rather than failing halfway.
for needed in python3:python3 findmnt:util-linux flock:util-linux sha256sum:coreutils; do
    command -v "${needed%%:*}" >/dev/null 2>&1 ||
        die "${needed%%:*} is not installed (package ${needed#*:}); $outcome."
done

# The list is UTF-8 text, one project a line: a name or reason that isn't UTF-8 would make the
# application read the whole list as empty.
if [ "$command" = archive ]; then
    python3 -c 'import os, sys
for status, text in enumerate(sys.argv[1:], 1):
    try:
        os.fsencode(text).decode("utf-8")
    except UnicodeDecodeError:
        sys.exit(status)' "$name" "$reason" 2>/dev/null
    case $? in
    0) ;;
    1) die "$(printf '%q' "$name") can't be archived: its name is not valid UTF-8, which the list of archived projects can't hold; rename the folder and try again; nothing was archived." ;;
    2) die "The reason is not valid UTF-8 text; nothing was archived." ;;
    *) die "python3 can't run; nothing was archived." ;;
    esac
fi

home=${HOME:?}
sites=$home/Sites
list_dir=$home/.nimbrel-storage
list=$list_dir/archived.tsv
# Volumes live in the real home (the user database's), which the drive's mounts use, unless
# NIMBREL_STORAGE_VOLUMES_DIR (an absolute folder) moves them, as it does for the application.
if [[ "${NIMBREL_STORAGE_VOLUMES_DIR:-}" == /* ]]; then
    volumes=$NIMBREL_STORAGE_VOLUMES_DIR
else
    real_home=$(getent passwd "$(id -u)" | cut -d: -f6) || real_home=
    volumes=${real_home:-$home}/Volumes
fi

# The mounted drive: JuiceFS at Volumes/NimbrelDrive, else the WebDAV bridge's volume. Prints
# "<mount point> <source>". Only the mount table is read: a drive whose bucket stopped answering
# would hold a look inside it.
find_drive() {
    local point source
    for point in "$volumes/NimbrelDrive" "$volumes"/*; do
        source=$(findmnt -n -o SOURCE --mountpoint "$point" 2>/dev/null) || continue
        [ -n "$source" ] || continue
        if [ "$point" = "$volumes/NimbrelDrive" ] || [[ "$source" == https://*:9007/ ]]; then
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
bridge=()
if [[ "$source" == https://* ]]; then
    # shellcheck source-path=SCRIPTDIR source=drive-bridge-access.sh
    . "$(dirname "${BASH_SOURCE[0]}")/drive-bridge-access.sh" ||
        die "drive-bridge-access.sh is missing beside this script; $outcome."
    bridge_tls_files
    bridge_tls_ready ||
        die "Nimbrel Drive can't be checked: the drive's bridge has not made its certificates yet; $outcome."
    bridge=("$source" "$bridge_ca" "$bridge_client_cert" "$bridge_client_key")
fi

# One run per name at a time on this computer: a second archive or restore of the same project
# would take the first one's copy for its own. The lock is held until this script and its copy
# have ended.
[ -d "$list_dir" ] || mkdir -m 0700 -- "$list_dir" 2>/dev/null || [ -d "$list_dir" ] ||
    die "Can't create $list_dir; $outcome."
key=$(printf '%s' "$name" | sha256sum) || die "sha256sum failed; $outcome."
lock=$list_dir/sites-archive-${key:0:32}.lock
exec {lock_fd}>>"$lock" || die "Can't open $lock; $outcome."
flock -n "$lock_fd" ||
    die "Another archive or restore of $name is running on this computer; $outcome."
run_dir=$(mktemp -d "$list_dir/.sites-archive.XXXXXX") || die "Can't write in $list_dir; $outcome."

stalled() {
    stall=yes
    die "The bucket did not answer within $transfer_limit s; $outcome."
}

# What a failed run leaves goes, and only what this run made: the restore's temporary folder, and
# in the archive's copy in the drive, the entries the copy said it created. The WebDAV drive
# refuses to remove a file while it is still uploading, so the removal is tried again for up to
# 90 s. Every child runs in this script's process group, bounded by a
# deadline of its own, so that ending the script's group ends them all.
child='' temp='' owned='' stall=''
# The longest the drive takes to fail one request when its bucket does not answer.
drive_bound=120
child_ended() {
    local state
    state=$(cut -d ' ' -f 3 "/proc/$child/stat" 2>/dev/null) || return 0
    [ "$state" = Z ]
}
end_child() {
    kill -KILL "$child" 2>/dev/null
    # A copy waiting for the drive ends once the drive fails that request.
    local until=$((SECONDS + drive_bound))
    while ! child_ended && [ "$SECONDS" -lt "$until" ]; do sleep 0.2; done
    child_ended || return 1
    wait "$child" 2>/dev/null
    child=''
}
remove_copy() {
    local path=$1 until=$((SECONDS + 90))
    while :; do
        timeout --foreground --kill-after=5 $((until - SECONDS > 5 ? until - SECONDS : 5)) \
            rm -rf -- "$path" 2>/dev/null
        [ -e "$path" ] || [ -L "$path" ] || return 0
        [ "$SECONDS" -lt "$until" ] || break
        sleep 2
    done
    printf '%s\n' "The unfinished copy $path could not be removed; remove it by hand." >&2
}
cleanup() {
    if [ -n "$child" ] && ! end_child; then
        [ -z "$owned" ] || printf '%s\n' "The copy into $owned had not ended; remove it by hand." >&2
        owned=''
    fi
    [ -z "$temp" ] || remove_copy "$temp"
    # The drive's copy: only the entries this run created, so that a folder of the same name
    # that someone else made meanwhile (a cached listing can hide it) keeps what they put there.
    # While the bucket does not answer, every removal in the drive waits the drive's own bound
    # and fails: the copy is named instead, and the run ends now.
    if [ -n "$owned" ] && [ -s "$run_dir/made" ] && [ -n "$stall" ]; then
        printf '%s
' "The unfinished copy $owned stays in Nimbrel Drive while the bucket does not answer; remove it by hand once it does." >&2
    elif [ -n "$owned" ] && [ -s "$run_dir/made" ]; then
        mv -f -- "$run_dir/made" "$run_dir/undo" &&
            timeout --foreground --kill-after=5 $((90 + drive_bound)) \
                python3 - undo "$transfer_limit" 0 "$run_dir" "$owned" <<<"$program" >/dev/null ||
            printf '%s\n' "The unfinished copy $owned could not be removed; remove it by hand." >&2
    fi
    rm -rf -- "$run_dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# run_python MODE ARG...: the program below, in the background so that a signal to this script
# ends it at once. Its standard output goes to $run_dir/made, its standard error (the cause of a
# failure, one line) to $run_dir/cause; sets cause and returns its exit status.
run_python() {
    python3 - "$@" <<<"$program" >"$run_dir/made" 2>"$run_dir/cause" &
    child=$!
    wait "$child"
    local status=$?
    child=''
    cause=$(cat "$run_dir/cause" 2>/dev/null) || cause=''
    return "$status"
}

# archive|pull FROM TO LINKS [URL CA CERT KEY]: copies FROM to TO (which must not exist; each
# entry it creates is named on standard output) with its timestamps, hashing every file as it
# is read, then reads the copy back and checks it against those hashes, so each side is read
# once; the side in the drive (TO for "archive", FROM for "pull") is asked again while it fails a
# request, until the transfer limit. An archive of a folder adds the record of its modes, which a
# restore gives back. A tree holding pipes, sockets or device files is refused before anything is written, and
# so is one holding symbolic links when LINKS is "no". URL (the WebDAV bridge serving TO's
# drive, checked with the user's CA and client certificate): then waits until the bridge serves
# every file as it was copied; the drive uploads them a few seconds after they are closed. What
# was copied and checked is recorded in $run_dir/manifest for "remove".
#
# Exit status 0; 1 the copy failed, 2 the copy reads back differently, 3 a file did not reach the
# bucket, 4 the bridge's port is another program's (found while checking), 5 the same, or the
# bridge not answering, found before anything was copied, 6 TO exists, 7 FROM does not (each with
# the cause as one line on standard error); 124 the copy made no progress for the transfer limit,
# or the bridge did not answer for as long. The bucket wait ends when no file has arrived for
# NB_BUCKET_WAIT seconds (default 120) plus the time the next few pending files take at
# 256 KiB/s: it follows the upload, however large the project.
#
# remove ROOT: removes from ROOT (the archived project) every entry of the manifest that is
# unchanged since it was read (kind, size, modification and change times, inode); prints how
# many entries stay. Exit status 1 with the cause when one can't be removed.
#
# undo ROOT: removes the entries a failed copy named (in $run_dir/undo) from ROOT.
IFS= read -r -d '' program <<'PY'
import errno, hashlib, heapq, http.client, os, pickle, ssl, stat, sys, threading, time, urllib.parse

sys.stderr.reconfigure(errors="backslashreplace")
mode, stall_limit, bucket_wait, run_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
bucket_wait = int(bucket_wait) if bucket_wait.isdigit() and 0 < int(bucket_wait) < 10**6 else 120
CHUNK = 1 << 20
SLOWEST_UPLOAD = 256 * 1024  # bytes/s a connection is still taken to be uploading at
manifest_path = os.path.join(run_dir, "manifest")

def fail(status, line):
    print(line, file=sys.stderr)
    sys.stderr.flush()
    os._exit(status)

def kind(mode):
    if stat.S_ISDIR(mode): return "d"
    if stat.S_ISREG(mode): return "f"
    if stat.S_ISLNK(mode): return "l"
    return "s"

def signature(info):
    return (kind(info.st_mode), info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns,
            info.st_ctime_ns)

if mode == "remove":
    root = sys.argv[5]
    with open(manifest_path, "rb") as f:
        entries = pickle.load(f)
    problem = None
    # Children before their folders; a folder goes only once nothing is left in it.
    for rel, sig in reversed(entries):
        path = os.path.join(root, os.fsdecode(rel)) if rel else root
        try:
            info = os.lstat(path)
            if sig[0] == "d":
                if stat.S_ISDIR(info.st_mode):
                    os.rmdir(path)
            elif signature(info) == sig:
                os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST) and problem is None:
                problem = f"{path}: {e.strerror or e}"
    if problem:
        fail(1, problem)
    # What stays: files (and empty folders) saved while the archive ran.
    left = 0
    if os.path.lexists(root):
        if not os.path.isdir(root) or os.path.islink(root):
            left = 1
        for folder, dirs, files in os.walk(root):
            left += len(files) + (0 if dirs or files or folder == root else 1)
            left += sum(1 for d in dirs if os.path.islink(os.path.join(folder, d)))
    print(left)
    sys.exit(0)

if mode == "undo":
    # What a failed archive created in the drive, newest first; a folder that still holds what
    # others put there stays. The drive refuses to remove a file still uploading: tried again
    # for 90 s.
    root = sys.argv[5]
    with open(os.path.join(run_dir, "undo"), "rb") as f:
        made = [os.fsdecode(rel) for rel in f.read().split(b"\0")[:-1]]
    until = time.monotonic() + 90
    while made:
        left = []
        for rel in reversed(made):
            path = os.path.join(root, rel) if rel else root
            try:
                if stat.S_ISDIR(os.lstat(path).st_mode):
                    os.rmdir(path)
                else:
                    os.unlink(path)
            except FileNotFoundError:
                pass
            except OSError as e:
                if e.errno not in (errno.ENOTEMPTY, errno.EEXIST) or any(
                        m.startswith(rel + "/") or not rel for m in left):
                    left.insert(0, rel)
        made = left
        if not made or time.monotonic() > until:
            break
        time.sleep(2)
    sys.exit(1 if made else 0)

source, target, links = sys.argv[5], sys.argv[6], sys.argv[7] == "yes"
url, ca, cert, key = (sys.argv[8:12] + [None] * 4)[:4]
umask = os.umask(0o077)
os.umask(umask)
top = os.path.basename(source.rstrip("/"))

def shown(rel):
    name = os.path.join(top, rel) if rel else top
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in name)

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

# The drive answers a request its bucket did not answer in time with EIO: the call is made again
# until it succeeds or the watchdog gives up.
def patient(call, *args):
    while True:
        try:
            return call(*args)
        except OSError as e:
            if e.errno not in (errno.EIO, errno.ETIMEDOUT):
                raise
        time.sleep(1)

def walk(root, on_drive):
    """(rel, lstat) of root and everything below it, parents first, names sorted."""
    look = patient if on_drive else (lambda call, *args: call(*args))
    out, pending = [], [""]
    while pending:
        rel = pending.pop()
        path = os.path.join(root, rel) if rel else root
        info = look(os.lstat, path)
        moved[0] += 1
        out.append((rel, info))
        if stat.S_ISDIR(info.st_mode):
            pending += [os.path.join(rel, n) if rel else n
                        for n in sorted(look(os.listdir, path), reverse=True)]
    return out

def oserror(e, rel):
    return f"{shown(rel)}: {e.strerror or e}"

# The bridge proves itself before anything is sent: its certificate must be signed by the user's
# own CA, and it sees this user's client certificate.
parts = urllib.parse.urlsplit(url) if url else None
def bridge_connection():
    context = ssl.create_default_context(cafile=ca)
    context.load_cert_chain(cert, key)
    conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, context=context,
                                       timeout=min(30, stall_limit))
    conn.connect()
    return conn
def foreign(status):
    fail(status, f"another program holds port {parts.port or 443}: it is not your drive's bridge "
                 "(its certificate is not signed by your drive's CA); nothing was sent to it")

if url:
    try:
        bridge_connection().close()
    except ssl.SSLCertVerificationError:
        foreign(5)
    except (OSError, ssl.SSLError) as e:
        fail(5, f"the drive's bridge does not answer on port {parts.port or 443}: {e.strerror or e}")

try:
    entries = walk(source, on_drive=mode == "pull")
except FileNotFoundError as e:
    if e.filename == source:
        fail(7, "not there")
    fail(1, oserror(e, os.path.relpath(e.filename, source) if e.filename else ""))
except OSError as e:
    fail(1, oserror(e, os.path.relpath(e.filename, source) if e.filename and e.filename != source else ""))

# The WebDAV drive keeps no modes: an archived folder holds a record of every entry's mode, and a
# restore gives each entry back its own. Lines "<octal mode> <path>\0" below a header; the
# folder's own path is empty.
RECORD = ".nimbrel-archive-modes"
RECORD_HEADER = b"nimbrel-archive-modes 1\n"

def record_text():
    return RECORD_HEADER + b"".join(
        b"%o %s\0" % (stat.S_IMODE(info.st_mode), os.fsencode(rel))
        for rel, info in entries if kind(info.st_mode) != "l")

def read_record(path):
    """{rel: mode} from a record, or None when the file is not one (then it is the user's own)."""
    with open(path, "rb") as f:
        text = f.read()
    if not text.startswith(RECORD_HEADER) or not text.endswith(b"\0"):
        return None
    modes = {}
    for line in text[len(RECORD_HEADER):-1].split(b"\0"):
        mode, sep, rel = line.partition(b" ")
        if not sep or not mode or any(c not in b"01234567" for c in mode) or int(mode, 8) > 0o7777:
            return None
        modes[os.fsdecode(rel)] = int(mode, 8)
    return modes

root_is_folder = bool(entries) and kind(entries[0][1].st_mode) == "d"
modes = None  # a restore's recorded modes; None when the archive has no record
if mode == "archive" and root_is_folder and RECORD in dict(entries):
    fail(1, f"{shown(RECORD)} has the name the archive gives its record of modes; rename it")
if mode == "pull" and root_is_folder:
    found = dict(entries).get(RECORD)
    if found is not None and kind(found.st_mode) == "f":
        try:
            modes = patient(read_record, os.path.join(source, RECORD))
        except OSError as e:
            fail(1, oserror(e, RECORD))
        if modes is not None:
            entries = [(rel, info) for rel, info in entries if rel != RECORD]

special = [rel for rel, info in entries if kind(info.st_mode) == "s"]
if special:
    fail(1, f"{shown(special[0])} is a pipe, socket or device file, which an archive can't hold")
linked = [rel for rel, info in entries if kind(info.st_mode) == "l"]
if linked and not links:
    more = f" and {len(linked) - 3} more" if len(linked) > 3 else ""
    fail(1, "it holds symbolic links, which the WebDAV drive can't hold: " +
         ", ".join(shown(rel) for rel in linked[:3]) + more)

# The WebDAV drive's write cache keeps every file of the copy until the bucket has it (rclone 1.60
# lets an uploaded file go only past the cache's 2 GB limit or after an hour), and the copy runs
# far ahead of the upload. A save that finds the cache's disk full fails with EIO halfway through
# the project, so the project must fit there, above the drive's floor, before anything is copied.
# Each file takes its data rounded up to whole blocks and a block of rclone's metadata beside it,
# which for a project of small files is several times its size.
def cache_folder():
    """The --cache-dir of the rclone mount serving the drive; None when it can't be told."""
    def placed(path):
        return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    drive = placed(os.path.normpath(os.path.dirname(target)))
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [os.fsdecode(a) for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        if (len(argv) < 4 or not os.path.basename(argv[0]).startswith("rclone")
                or "mount" not in argv
                or not any(a.startswith("/") and os.path.basename(a) == os.path.basename(drive)
                           and placed(os.path.normpath(a)) == drive for a in argv)):
            continue
        for i, a in enumerate(argv):
            if a == "--cache-dir" and i + 1 < len(argv):
                return argv[i + 1]
            if a.startswith("--cache-dir="):
                return a.split("=", 1)[1]
    return None

def cache_free(folder):
    """(bytes, inodes, block size) free to us on the disk holding folder (made at first use)."""
    while not os.path.isdir(folder) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize, st.f_favail if st.f_files else None, st.f_frsize or 4096

def cache_need(items, block):
    """(bytes, inodes) the cache takes for these entries: data and metadata files, and folders
    in both of its trees."""
    need = inodes = 0
    for _, info in items:
        k = kind(info.st_mode)
        if k == "f":
            need += -(-info.st_size // block) * block + block
        elif k == "d":
            need += 2 * block
        inodes += 2
    if root_is_folder:
        need, inodes = need + 2 * block, inodes + 2  # the record of modes
    return need, inodes

def size_text(n):
    for unit, scale in (("GB", 10**9), ("MB", 10**6), ("kB", 10**3)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} bytes"

def cache_short(items, subject):
    """Why SUBJECT (these entries) doesn't fit in the write cache, or None."""
    try:
        free, free_inodes, block = cache_free(cache)
    except OSError:
        return None
    need, inodes = cache_need(items, block)
    if need + cache_floor <= free and (free_inodes is None or inodes <= free_inodes):
        return None
    short_of_space = need + cache_floor > free
    what = f"about {size_text(need)}" if short_of_space else f"{inodes} files"
    have = size_text(free) if short_of_space else f"room for {free_inodes} files"
    return (f"{subject} needs {what} in the drive's write cache ({cache}), whose disk has {have} "
            f"free, and the drive takes no saves once less than {size_text(cache_floor)} is "
            "free there: free space on that disk, then try again")

# Below this many free bytes on the cache's disk the drive turns read-only (the WebDAV backend's
# own floor), which would end the copy halfway as well.
cache_floor = int(os.environ.get("NB_CACHE_FLOOR", "")) if os.environ.get(
    "NB_CACHE_FLOOR", "").isdigit() else 512 << 20
cache = cache_folder() if mode == "archive" and url else None
if cache is not None:
    short = cache_short(entries, "it")
    if short:
        fail(1, short)

# Every entry this run creates is named on standard output as it is made (NUL-terminated), so
# that a failed archive removes those and nothing else.
def created(path):
    out = sys.stdout.buffer
    out.write(os.fsencode(os.path.relpath(path, target) if path != target else "") + b"\0")
    out.flush()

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
        fout = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                       0o600 if mode == "pull" else info.st_mode & 0o777)
        created(dst)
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

def copy_from_drive(src, dst, info):
    """A restore's file: read again from the start when the drive fails a read."""
    while True:
        try:
            return copy_file(src, dst, info)
        except OSError as e:
            if e.errno not in (errno.EIO, errno.ETIMEDOUT) or e.filename == dst:
                raise
        try:
            os.unlink(dst)
        except FileNotFoundError:
            pass
        time.sleep(1)

def make_folder(path, mode, first):
    """mkdir on the drive. A retry after EIO may find the folder the failed call made after all:
    below the run's own folder that is ours; the project's folder itself is then another's."""
    failed = False
    while True:
        try:
            os.mkdir(path, mode)
            return created(path)
        except FileExistsError:
            if failed and not first:
                return created(path)
            raise
        except OSError as e:
            if e.errno not in (errno.EIO, errno.ETIMEDOUT):
                raise
            failed = True
        time.sleep(1)

# Copy. Folders get their times (and a mode without owner access) once their contents are in.
# The project's own file or folder is created here, failing when the name exists: only then is
# it this run's to remove again. A restore creates every entry private and gives it its mode only
# once the copy is checked: nobody else can read a file before its own mode says so.
hashes = {}
current = ""
copy = copy_from_drive if mode == "pull" else copy_file
step = 0  # entries[step:] are not copied yet
try:
    for step, (rel, info) in enumerate(entries):
        current = rel
        src = os.path.join(source, rel) if rel else source
        dst = os.path.join(target, rel) if rel else target
        k = kind(info.st_mode)
        if k == "d":
            if mode == "archive":
                make_folder(dst, (info.st_mode & 0o777) | 0o700, not rel)
            else:
                os.mkdir(dst, 0o700)
                created(dst)
        elif k == "f":
            hashes[rel] = (info.st_size, copy(src, dst, info))
            os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns))
        else:
            os.symlink(os.readlink(src), dst)
            created(dst)
            try:
                os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns), follow_symlinks=False)
            except OSError:
                pass  # a link's own time is kept where the file system can
        moved[0] += 1
    step = len(entries)
    if mode == "archive" and root_is_folder:
        current = RECORD
        path = os.path.join(target, RECORD)
        text = record_text()
        fd = patient(os.open, path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        created(path)
        try:
            view = memoryview(text)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        hashes[RECORD] = (len(text), hashlib.sha256(text).hexdigest())
    for rel, info in reversed(entries):
        if kind(info.st_mode) == "d":
            current = rel
            dst = os.path.join(target, rel) if rel else target
            if mode == "archive" and info.st_mode & 0o700 != 0o700:
                os.chmod(dst, info.st_mode & 0o777 & ~umask)
            os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns))
except FileExistsError as e:
    if not current:
        fail(6, "exists")
    fail(1, oserror(e, current))
except OSError as e:
    # The write cache's disk filled up meanwhile (by this copy or another program): say so, as
    # the drive's own error says nothing of it.
    short = cache_short(entries[step:], "the rest of it") if cache is not None and e.errno in (
        errno.EIO, errno.ENOSPC) else None
    fail(1, oserror(e, current) + (f": the drive's write cache is full: {short}" if short else ""))

# Read the copy back: the same entries, and every file as it was read.
on_drive = mode == "archive"
try:
    copied = walk(target, on_drive)
except OSError as e:
    fail(2, f"can't read the copy: {e.strerror or e}")
want = {rel: kind(info.st_mode) for rel, info in entries}
if RECORD in hashes:
    want[RECORD] = "f"
have = {rel: kind(info.st_mode) for rel, info in copied}
if want != have:
    odd = sorted(set(want.items()) ^ set(have.items()))[0][0]
    fail(2, f"{shown(odd)} is missing from the copy or other than the original")
for rel, (size, digest) in hashes.items():
    path = os.path.join(target, rel) if rel else target
    try:
        same = (patient(digest_of, path) if on_drive else digest_of(path)) == digest
    except OSError as e:
        fail(2, oserror(e, rel))
    if not same:
        fail(2, f"{shown(rel)} differs in the copy")
watching[0] = False

# A restore's modes, once the copy is checked, children before their folders: the recorded one,
# else (an archive without a record) the drive's, never wider than the umask allows.
if mode == "pull":
    for rel, info in reversed(entries):
        k = kind(info.st_mode)
        if k == "l":
            continue
        dst = os.path.join(target, rel) if rel else target
        if modes is not None and rel in modes:
            wanted = modes[rel]
        else:
            wanted = (info.st_mode | (0o700 if k == "d" else 0)) & 0o777 & ~umask
        try:
            os.chmod(dst, wanted)
        except OSError as e:
            fail(1, oserror(e, rel))

def record():
    with open(manifest_path, "wb") as f:
        pickle.dump([(os.fsencode(rel), signature(info)) for rel, info in entries], f)

if not url:
    record()
    sys.exit(0)

# The bucket, through the bridge: every file, until each is served as copied. Each round asks for
# every file still pending; the bridge answers a file it hasn't got at once, from its own listing.
# A bridge that gives no answer at all for the transfer limit stands for a bucket that stopped.
base = parts.path.rstrip("/") + "/" + urllib.parse.quote(os.fsencode(top))
conn = [None]
last_answer = [time.monotonic()]
def served(rel, digest):
    path = base + ("/" + urllib.parse.quote(os.fsencode(rel)) if rel else "")
    try:
        if conn[0] is None:
            conn[0] = bridge_connection()
        conn[0].request("GET", path)
        reply = conn[0].getresponse()
        h = hashlib.sha256()
        while block := reply.read(CHUNK):
            h.update(block)
        last_answer[0] = time.monotonic()
        return reply.status == 200 and h.hexdigest() == digest
    except ssl.SSLCertVerificationError:
        foreign(4)
    except (OSError, http.client.HTTPException):
        if conn[0] is not None:
            conn[0].close()
        conn[0] = None
        if time.monotonic() - last_answer[0] > stall_limit:
            os._exit(124)
        return False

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
record()
PY

case "$command" in
pull)
    if [ -e "$sites/$name" ] || [ -L "$sites/$name" ]; then
        die "$sites/$name already exists; nothing was restored."
    fi
    mkdir -p -- "$sites" || die "Can't create $sites."
    temp=$(mktemp -d "$sites/.$name.restoring.XXXXXX") || die "Can't write in $sites."
    # Timestamps only: the drive has no ACLs to copy.
    run_python pull "$transfer_limit" 0 "$run_dir" "$drive/$name" "$temp/$name" yes
    case $? in
    0) ;;
    124) stalled ;;
    7) die "$name is not in Nimbrel Drive ($drive)." ;;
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
    links=yes
    [ ${#bridge[@]} = 0 ] || links=no
    # Copied straight to its place: the WebDAV drive can't rename a folder whose files are still
    # uploading. Until the project is listed, any way this script ends removes the copy again, if
    # this run made it.
    owned=$drive/$name
    run_python archive "$transfer_limit" "${NB_BUCKET_WAIT:-120}" "$run_dir" "$sites/$name" \
        "$drive/$name" "$links" "${bridge[@]}"
    case $? in
    0) ;;
    124) stalled ;;
    6) die "$name is already in Nimbrel Drive; nothing was archived." ;;
    2) die "The copy of $name in Nimbrel Drive doesn't match: $cause; $sites/$name was kept." ;;
    3) die "The copy of $name didn't reach the bucket: $cause; $sites/$name was kept." ;;
    4) die "The copy of $name can't be checked: $cause; $sites/$name was kept." ;;
    5) die "Nimbrel Drive can't be used: $cause; nothing was archived." ;;
    *) die "Couldn't copy $name into Nimbrel Drive: ${cause:-the copy failed}; nothing was archived." ;;
    esac
    printf '%s\t%s\t%s\n' "$name" "$(date -u +%Y-%m-%d)" "$reason" >>"$list" ||
        die "Can't write $list; nothing was archived."
    owned=''
    # Only what was copied and checked goes; a file saved meanwhile stays for the next archive.
    run_python remove "$transfer_limit" 0 "$run_dir" "$sites/$name" ||
        die "Archived $name, but $sites/$name could not be removed: ${cause:-python3 failed}."
    left=$(cat "$run_dir/made" 2>/dev/null) || left=''
    if [[ "$left" =~ ^[1-9][0-9]*$ ]]; then
        # The drive's copy is listed now, so a second archive of the name is refused: the user
        # is told where the kept files go instead.
        say "Archived $name to Nimbrel Drive; kept $left files changed during the archive in $sites/$name, which are not in the drive's copy: move them into $drive/$name to archive them too."
    else
        say "Archived $name to Nimbrel Drive."
    fi
    ;;
esac
