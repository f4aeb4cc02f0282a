# shellcheck shell=bash
# The variables set here are the sourcing script's to read.
# shellcheck disable=SC2034
# Shared by the drive scripts (sourced, never run): the one reader of the application's JSON
# files (settings.json, config.json). It reads them with python3's json, so a value reads here as
# the application wrote it, escapes (\", \\, \u00e9) included.

# The application's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
# ~/.config, then nimbrel-storage.
nb_config_dir() {
    local home=${XDG_CONFIG_HOME:-}
    [[ "$home" == /* ]] || home=${HOME:?}/.config
    printf '%s\n' "$home/nimbrel-storage"
}

# nb_read_json FILE ARRAY KEY[=DEFAULT]...: sets ARRAY to the values of the top-level KEYs of the
# JSON object in FILE, in order: a string as it is, a whole number in decimal, and DEFAULT (else
# an empty value) for a key that is absent or of another type (such keys are named in
# nb_json_mistyped). A missing
# file reads as an empty object. A file that is not a JSON object: status 1, ARRAY untouched, and
# the reason in nb_json_error.
nb_read_json() {
    local file=$1 fields
    local -n nb_values=$2
    shift 2
    nb_json_error="" nb_json_mistyped=""
    # The values come back NUL-terminated, so a value may hold any other character.
    mapfile -d '' -t fields < <(python3 - "$file" "$@" <<'PY' 2>/dev/null
import json, sys
path, keys = sys.argv[1], sys.argv[2:]
out = sys.stdout.buffer
def field(text):
    out.write(text.encode("utf-8", "surrogateescape") + b"\0")
try:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
except FileNotFoundError:
    doc = {}
except (OSError, ValueError) as e:
    field(f"can't read {path}: {e}")
    sys.exit(0)
if not isinstance(doc, dict):
    field(f"can't read {path}: it does not hold a JSON object")
    sys.exit(0)
values, mistyped = [], []
for spec in keys:
    key, _, default = spec.partition("=")
    value = doc.get(key)
    if isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
    elif not isinstance(value, str) or "\0" in value:
        if value is not None:
            mistyped.append(key)
        value = default
    try:
        value.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        mistyped.append(key)
        value = default
    values.append(value)
field("ok")
field(" ".join(mistyped))
for value in values:
    field(value)
PY
    )
    if [ "${fields[0]:-}" != ok ]; then
        nb_json_error=${fields[0]:-"can't read $file (is python3 installed?)"}
        return 1
    fi
    nb_json_mistyped=${fields[1]:-}
    nb_values=("${fields[@]:2}")
}

# Sets nb_r2_account to the R2 account identifier: "r2AccountID" of config.json when that file
# holds one, else the one the application is built with (core/app_config.cpp). The file is read by
# the application's rule (parseAppConfig there), and what it leaves out is worded the same: the
# identifier must be a JSON string of 1-64 ASCII letters and digits, and a value that is not, an
# unknown key or a file that is not a JSON object is named in nb_config_error (empty when there is
# nothing to say), which then reads as the application's mount-log line after its "config: ".
nb_load_r2_account() {
    local file fields
    file=$(nb_config_dir)/config.json
    nb_r2_account=5d3f0c27a9e14b68b1f2c7e04a96d3b8 nb_config_error=""
    mapfile -d '' -t fields < <(python3 - "$file" <<'PY' 2>/dev/null
import json, math, os, re, stat, sys
path = sys.argv[1]
LIMIT = 8 << 20
def reply(account, line=""):
    for text in (account, line):
        sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape") + b"\0")
    sys.exit(0)
def unread(reason):
    reply("", f"{path} {reason}; using the built-in values")
KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"), (stat.S_ISDIR, "a folder"))
def kind(mode):
    return next((name for test, name in KINDS if test(mode)), "not a plain file")
# As the application reads it: a FIFO must not block the open, nor a huge file stall the bridge.
try:
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
except FileNotFoundError:
    reply("")
except OSError as e:
    try:
        mode = os.stat(path).st_mode
    except OSError:
        mode = stat.S_IFREG
    if not stat.S_ISREG(mode):
        unread(f"is {kind(mode)}, not a plain file")
    unread(f"can't be read: {e.strerror}")
try:
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        unread(f"is {kind(info.st_mode)}, not a plain file")
    if info.st_size > LIMIT:
        unread("is larger than 8 MiB")
    os.set_blocking(fd, True)
    with os.fdopen(fd, "rb") as f:
        data = f.read(LIMIT + 1)
except OSError as e:
    unread(f"can't be read: {e.strerror}")
if len(data) > LIMIT:
    unread("is larger than 8 MiB")

# What the application's JSON reader refuses is refused here too: bytes that are not UTF-8,
# NaN and Infinity, numbers past a double's range, escapes of lone surrogates. It skips a
# leading byte-order mark.
def finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("number overflow")
    return value
def integer(text):
    value = int(text)
    return value if -2**63 <= value < 2**64 else finite(text)
def constant(name):
    raise ValueError(name)
def named(problems):
    return f"{path}: {'; '.join(problems)}; the built-in value stands for what was left out"
if not data.strip(b" \t\r\n"):
    reply("")
try:
    doc = json.loads(data.decode("utf-8-sig"), parse_float=finite, parse_int=integer,
                     parse_constant=constant)
    json.dumps(doc, ensure_ascii=False).encode("utf-8")
except (ValueError, RecursionError):
    doc = None
if not isinstance(doc, dict):
    reply("", named(["not a JSON object"]))
account, problems = "", []
for key in sorted(doc):
    value = doc[key]
    if key != "r2AccountID":
        problems.append(f"unknown key {json.dumps(key, ensure_ascii=False)} left out")
    elif isinstance(value, str) and re.fullmatch(r"[A-Za-z0-9]{1,64}", value):
        account = value
    else:
        problems.append("r2AccountID must be a JSON string of 1-64 ASCII letters and digits")
if problems:
    reply(account, named(problems))
reply(account)
PY
    )
    if [ "${#fields[@]}" -ne 2 ]; then
        nb_config_error="can't read $file (is python3 installed?); using the built-in values"
        return
    fi
    [ -z "${fields[0]}" ] || nb_r2_account=${fields[0]}
    nb_config_error=${fields[1]}
}
