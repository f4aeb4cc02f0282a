#!/bin/bash
# The drive's WebDAV bridge: serves the configured bucket with `rclone serve webdav` over TLS on
# https://127.0.0.1:9007/, where the WebDAV backend mounts it. Run by the systemd user unit
# nimbrel-storage-drive.service; `bash drive-bridge.sh` in a terminal does the same. It shows
# the user's server certificate and serves only clients presenting the user's client certificate,
# made at its first start (drive-bridge-access.sh).
#
# The bucket comes from the Storage section's settings (provider, endpoint, region, bucket in
# settings.json), the keys from the keyring items the section saves (service
# com.radivadivivererireve.nimbrelstorage, accounts r2-/s3-access-key and r2-/s3-secret-key).
# The keys reach rclone only through its environment: never an argument, never a log line (rclone
# is never run at debug level, which prints them). A setting, key or tool that is missing, and a
# bucket that refuses the keys or does not exist, is one line on standard error and exit status 1;
# the unit tries again later.
#
# `drive-bridge.sh --check` only looks at the bucket with the saved keys, as the bridge does before
# serving, says what it found in one line and exits (0 when the bucket answers, else 1).
set -u
say() { printf 'drive bridge: %s\n' "$*" >&2; }
die() {
    say "$*"
    exit 1
}

service=com.radivadivivererireve.nimbrelstorage
address=127.0.0.1:9007
lookup_limit=10
check_only=false
[ "${1:-}" = --check ] && check_only=true

command -v rclone >/dev/null 2>&1 || die "rclone is not installed (apt install rclone)"
command -v secret-tool >/dev/null 2>&1 ||
    die "secret-tool is not installed (apt install libsecret-tools)"
command -v python3 >/dev/null 2>&1 || die "python3 is not installed"
$check_only || command -v openssl >/dev/null 2>&1 || die "openssl is not installed (apt install openssl)"

# shellcheck source-path=SCRIPTDIR source=drive-settings.sh
. "$(dirname "${BASH_SOURCE[0]}")/drive-settings.sh" || die "drive-settings.sh is missing beside this script"
# The Cloudflare account: config.json's when it names one, else the application's built-in one.
nb_load_r2_account
[ -z "$nb_config_error" ] || say "$nb_config_error"
r2_account=$nb_r2_account
settings=$(nb_config_dir)/settings.json
stored=()
nb_read_json "$settings" stored storageProvider=r2 storageEndpoint storageRegion \
    storageBucket=kvb-nimbrel-storage-sites ||
    die "$nb_json_error"

# Provider, endpoint URL, region and bucket, one a line, checked as the application checks them;
# or one "error: ..." line.
storage=$(python3 - "$settings" "$r2_account" "${stored[@]}" <<'PY'
import re, sys
path, account, provider, raw, region, bucket = sys.argv[1:7]
if provider not in ("r2", "s3", "s3c"):
    provider = "r2"
bucket = bucket.strip()
region = region.strip()
if not re.fullmatch(r"[a-z0-9.-]{3,63}", bucket):
    print(f"error: the bucket name in {path} is not valid")
    sys.exit(0)
if region and not re.fullmatch(r"[a-z0-9_-]{1,64}", region):
    print(f"error: the region in {path} is not valid")
    sys.exit(0)
if provider == "r2":
    if not re.fullmatch(r"[A-Za-z0-9]+", account):
        print("error: the Cloudflare account identifier is not valid")
        sys.exit(0)
    endpoint, region = f"https://{account}.r2.cloudflarestorage.com", "auto"
elif provider == "s3":
    if not region:
        print("error: Amazon S3 needs a region: set it in Settings, General, Storage")
        sys.exit(0)
    endpoint = f"https://s3.{region}.amazonaws.com"
else:
    raw = raw.strip()
    m = re.fullmatch(r"(?:(https?)://)?([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?/?", raw)
    if not raw:
        print("error: an S3-compatible provider needs an endpoint: set it in Settings, General, Storage")
        sys.exit(0)
    if not m or (m.group(3) and not 0 < int(m.group(3)) < 65536):
        print(f"error: the endpoint in {path} must be [https://]host[:port] with no user, path or query")
        sys.exit(0)
    scheme, host = m.group(1) or "https", m.group(2)
    if scheme == "http" and host.lower() not in ("127.0.0.1", "localhost"):
        print("error: plain http:// is allowed only for 127.0.0.1 or localhost")
        sys.exit(0)
    endpoint = f"{scheme}://{host}" + (f":{m.group(3)}" if m.group(3) else "")
    region = region or "us-east-1"
print(provider, endpoint, region, bucket, sep="\n")
PY
) || die "can't read the storage settings"
[[ "$storage" == error:* ]] && die "${storage#error: }"
{ read -r provider && read -r endpoint && read -r region && read -r bucket; } <<<"$storage" ||
    die "can't read the storage settings"

# One keyring item's secret; a missing item, a locked keyring and a keyring that does not answer
# each give one line naming the item. timeout stays in this script's process group, so that
# ending the group (the application ending its bridge) ends the lookup too.
key() {
    local account=$1 what=$2 value status
    value=$(timeout --foreground --kill-after=2 "$lookup_limit" secret-tool lookup service "$service" \
        account "$account" 2>/dev/null)
    status=$?
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
        die "the keyring did not answer within ${lookup_limit} s (item service $service account $account)"
    fi
    if [ -z "$value" ]; then
        die "no $what in the keyring (item service $service account $account), or the keyring is locked: save the keys in Settings, General, Storage, or unlock the keyring"
    fi
    printf '%s' "$value"
}
case "$provider" in
r2) prefix=r2 rclone_provider=Cloudflare ;;
s3) prefix=s3 rclone_provider=AWS ;;
*) prefix=s3 rclone_provider=Other ;;
esac
access_key=$(key "$prefix-access-key" "access key") || exit 1
secret_key=$(key "$prefix-secret-key" "secret key") || exit 1

# The remote lives in rclone's environment only; no configuration file is read, so nothing the
# user set up for rclone changes what is served.
export RCLONE_CONFIG_NBDRIVE_TYPE=s3
export RCLONE_CONFIG_NBDRIVE_PROVIDER=$rclone_provider
export RCLONE_CONFIG_NBDRIVE_ENV_AUTH=false
export RCLONE_CONFIG_NBDRIVE_ACCESS_KEY_ID=$access_key
export RCLONE_CONFIG_NBDRIVE_SECRET_ACCESS_KEY=$secret_key
export RCLONE_CONFIG_NBDRIVE_ENDPOINT=$endpoint
export RCLONE_CONFIG_NBDRIVE_REGION=$region
unset access_key secret_key
# rclone's S3 backend refuses to start when this names a bundle it can't load.
unset AWS_CA_BUNDLE
# Any log level above the default would print the keys.
unset RCLONE_LOG_LEVEL RCLONE_VERBOSE RCLONE_DUMP RCLONE_DUMP_HEADERS RCLONE_DUMP_BODIES \
    RCLONE_DUMP_AUTH RCLONE_DUMP_REQUESTS RCLONE_DUMP_RESPONSES

# shellcheck source-path=SCRIPTDIR source=drive-bucket-check.sh
. "$(dirname "${BASH_SOURCE[0]}")/drive-bucket-check.sh" || die "drive-bucket-check.sh is missing"
check_bucket "$bucket" || die "$bucket_verdict (bucket $bucket at $endpoint)"
if $check_only; then
    say "${bucket_verdict:-the bucket answers} (bucket $bucket at $endpoint)"
    exit 0
fi
[ -z "$bucket_verdict" ] || say "$bucket_verdict (bucket $bucket at $endpoint); serving it anyway"

# Only the owner's clients are served: another account of this computer, without the user's
# client certificate, gets no TLS connection at all.
# shellcheck source-path=SCRIPTDIR source=drive-bridge-access.sh
. "$(dirname "${BASH_SOURCE[0]}")/drive-bridge-access.sh" || die "drive-bridge-access.sh is missing"
bridge_tls_ensure || die "$bridge_error"
# The password of earlier versions is gone, and with it its file. A password in the environment
# would make rclone ask every client for one, which none sends.
rm -f -- "$(bridge_state_dir)/bridge-credential"
unset RCLONE_USER RCLONE_PASS RCLONE_HTPASSWD
# Another account's program on the port would make our start fail with "address already in use"
# and keep answering in our place: say whose it is (the unit tries again later).
bridge_port_is_ours "$bridge_port" || die "$bridge_error"

say "serving bucket $bucket at $endpoint on https://$address/"
# Folder listings are kept 10 s, not rclone's 5 min, so that what the drive uploaded (a few seconds
# after each file is closed) is served back soon after: sites-archive.sh checks it that way.
# A bucket that stops answering fails a request within half a minute, once, instead of rclone's
# 5 min idle limit and 10 tries, so that the drive (which waits a minute for an answer) gets an
# error rather than hanging, and an archive or restore ends within its own limit.
exec rclone serve webdav "nbdrive:$bucket" --addr "$address" --config /dev/null \
    --cert "$bridge_server_cert" --key "$bridge_server_key" --client-ca "$bridge_ca" \
    --dir-cache-time 10s --log-level NOTICE --contimeout 10s --timeout 30s --low-level-retries 2
