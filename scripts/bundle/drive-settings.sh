# shellcheck shell=bash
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
    # shellcheck disable=SC2034 # the caller's array
    nb_values=("${fields[@]:2}")
}

# Sets nb_r2_account to the R2 account identifier: "r2AccountID" of config.json when that file
# holds one, else the one the application is built with (core/app_config.cpp). A value that is
# not 1-64 ASCII letters and digits, or a file that can't be read, is described in
# nb_config_error and the built-in identifier used.
nb_load_r2_account() {
    local file config
    file=$(nb_config_dir)/config.json
    # shellcheck disable=SC2034 # read by the sourcing script
    nb_r2_account=5d3f0c27a9e14b68b1f2c7e04a96d3b8 nb_config_error=""
    if ! nb_read_json "$file" config r2AccountID; then
        nb_config_error="$nb_json_error"
    elif [[ "${config[0]}" =~ ^[A-Za-z0-9]{1,64}$ ]]; then
        # shellcheck disable=SC2034
        nb_r2_account=${config[0]}
    elif [ -n "${config[0]}" ] || [ -n "$nb_json_mistyped" ]; then
        nb_config_error="r2AccountID in $file must be 1-64 ASCII letters and digits"
    fi
    [ -z "$nb_config_error" ] || nb_config_error+="; using the built-in R2 account"
}
