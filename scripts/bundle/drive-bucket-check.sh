# shellcheck shell=bash
# Sourced by drive-bridge.sh: one bounded look at the bucket before the bridge serves it, so that
# keys the bucket refuses, a wrong clock or a missing bucket are said in one line instead of
# coming back later as "Failed to list directory." on every request of the drive.
#
# The meanings are the ones Settings > Storage > Test Connection shows
# (storeRefusalText in accounts/object_store_client.cpp); tests/mount/keyring/bridge_script_test.cpp holds both to the
# same words.

# What an S3 error code or HTTP status means, as one line; fails when neither says more than
# the status itself.
bucket_refusal() {
    local code=$1 status=$2
    case "$code" in
    SignatureDoesNotMatch)
        echo "the bucket refused the keys: the request signature does not match; check the secret key and this computer's clock"
        return
        ;;
    InvalidAccessKeyId)
        echo "the bucket refused the keys: the access key is unknown; check the access key"
        return
        ;;
    AccessDenied)
        echo "the bucket refused the keys: they may not use this bucket"
        return
        ;;
    RequestTimeTooSkewed)
        echo "the bucket refused the request: this computer's clock is wrong; set the clock right"
        return
        ;;
    NoSuchBucket)
        echo "there is no such bucket; check the bucket name"
        return
        ;;
    esac
    case "$status" in
    401 | 403) echo "the bucket refused the keys (HTTP $status)" ;;
    404) echo "there is no such bucket (HTTP 404); check the bucket name" ;;
    5[0-9][0-9]) echo "the storage service failed (HTTP $status); try again later" ;;
    *) return 1 ;;
    esac
}

# shellcheck disable=SC2034 # bucket_verdict is read by drive-bridge.sh
# Lists a prefix that holds nothing (one small request) with the remote nbdrive: of the
# environment. Sets bucket_verdict to one line and fails when the bucket refuses or does not
# exist; succeeds, with bucket_verdict empty, when it answers, and also when it can't be reached
# within the limit (a network that is down may come back: the bridge serves and tries again
# with every request), with bucket_verdict saying so.
check_bucket() {
    local bucket=$1 limit=${2:-30} out status code http
    bucket_verdict=
    # --foreground: in the bridge's own process group, so that ending the bridge ends the look.
    out=$(timeout --foreground --kill-after=2 "$limit" \
        rclone lsf "nbdrive:$bucket/.nimbrel-storage-check" --config /dev/null --retries 1 \
        --low-level-retries 1 --contimeout 10s --timeout 20s 2>&1)
    status=$?
    [ "$status" = 0 ] && return 0
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
        bucket_verdict="the bucket did not answer within $limit s"
        return 0
    fi
    # rclone 1.60: "ERROR : : error listing: SignatureDoesNotMatch: The request signature ...",
    # then "status code: 403, request id: ..."; a bucket that does not exist is
    # "directory not found" (exit status 3).
    if [ "$status" = 3 ]; then
        bucket_verdict=$(bucket_refusal NoSuchBucket 404)
        return 1
    fi
    code=$(sed -n 's/.*error listing: \([A-Za-z]\{1,64\}\): .*/\1/p' <<<"$out" | head -n 1)
    http=$(sed -n 's/.*status code: \([0-9]\{3\}\)[^0-9].*/\1/p;s/.*status code: \([0-9]\{3\}\)$/\1/p' \
        <<<"$out" | head -n 1)
    if bucket_verdict=$(bucket_refusal "$code" "$http"); then
        # A failing storage service may answer again soon: serve, as for a network that is down.
        case "$http" in 5[0-9][0-9]) return 0 ;; esac
        return 1
    fi
    # Not an answer of the bucket's: the network's own words ("caused by: dial tcp ...").
    code=$(sed -n 's/^caused by: //p' <<<"$out" | head -n 1)
    [ -n "$code" ] || code=$(sed -n 's/.*error listing: //p' <<<"$out" | head -n 1)
    bucket_verdict="the bucket can't be reached: ${code:-rclone exited with status $status}"
    return 0
}
