#!/bin/bash
# The WebDAV drive as the application makes it (rclone's write cache on, in a cache folder of its
# own), over TLS with the user's own certificates, beside the same drive of a plain-HTTP bridge,
# in the same run: two `rclone serve webdav` bridges of one folder. Each round reads a large file
# cold (a fresh mount of each kind) and writes small files through the drive until the bridge has
# them all, alternating which kind goes first; prints each round and the median of each.
#
#   bench/webdav_read/run.sh BUILD [MiB] [FILES]      (default 256 MiB, 100 files of 4 KiB)
#
# Needs rclone, openssl, curl, fusermount3 and a usable /dev/fuse; as root it runs in a private
# mount namespace.
set -euo pipefail
build=$1 size=${2:-256} files=${3:-100} rounds=5
reader=$build/bench/bin/webdav_read_bench
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${NB_BENCH_INSIDE:-}" != 1 ] && [ "$(id -u)" = 0 ]; then
    NB_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
for tool in rclone openssl curl fusermount3; do
    command -v "$tool" >/dev/null || { echo "webdav_read: needs $tool" >&2; exit 1; }
done

dir=$(mktemp -d)
tls_port=$((20000 + RANDOM % 10000)) plain_port=$((30000 + RANDOM % 10000))
tls_url=https://127.0.0.1:$tls_port/ plain_url=http://127.0.0.1:$plain_port/
bridges=()
cleanup() {
    for m in "$dir"/mnt-*; do fusermount3 -u "$m" 2>/dev/null || true; done
    for b in "${bridges[@]}"; do kill "$b" 2>/dev/null && wait "$b" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/served"
head -c "$((size << 20))" /dev/urandom >"$dir/served/large.bin"
bash "$root/tests/fixtures/mount/make-bridge-tls.sh" "$dir/tls"
tls=$dir/tls
rclone serve webdav "$dir/served" --addr "127.0.0.1:$tls_port" --config /dev/null \
    --cert "$tls/server.pem" --key "$tls/server.key" --client-ca "$tls/ca.pem" >/dev/null 2>&1 &
bridges+=($!)
rclone serve webdav "$dir/served" --addr "127.0.0.1:$plain_port" --config /dev/null \
    >/dev/null 2>&1 &
bridges+=($!)
client=(--cacert "$tls/ca.pem" --cert "$tls/client.pem" --key "$tls/client.key")
for _ in $(seq 50); do curl -s -o /dev/null "${client[@]}" "$tls_url" && break; sleep 0.1; done
for _ in $(seq 50); do curl -s -o /dev/null "$plain_url" && break; sleep 0.1; done

# mount KIND: the drive's mount of that kind's bridge, with the application's options.
mount_drive() {
    local kind=$1 point=$dir/mnt-$1 url extra=()
    if [ "$kind" = tls ]; then
        url=$tls_url
        extra=(--ca-cert "$tls/ca.pem" --client-cert "$tls/client.pem" --client-key "$tls/client.key"
               --disable-http2)
    else
        url=$plain_url
    fi
    mkdir -p "$point"
    rm -rf "$dir/cache-$kind"
    rclone mount ":webdav,url=\"$url\":" "$point" --devname "$url" --daemon --config /dev/null \
        --cache-dir "$dir/cache-$kind" --vfs-cache-mode writes --vfs-cache-max-size 2G \
        --vfs-cache-max-age 1h --webdav-vendor owncloud --contimeout 15s --timeout 90s \
        "${extra[@]}"
}
now() { date +%s.%N; }
# read KIND: reads the large file once, cold; prints "<seconds> <MiB/s>".
read_once() {
    mount_drive "$1"
    "$reader" "$dir/mnt-$1/large.bin"
    fusermount3 -u "$dir/mnt-$1"
}
# write KIND: writes the small files into a new folder of the drive and waits until the bridge's
# folder holds them all (the write cache sends each a few seconds after it is closed); prints
# "<seconds> <files/s>".
write_once() {
    local kind=$1 folder start end
    mount_drive "$kind"
    folder=small-$kind-$RANDOM
    start=$(now)
    mkdir "$dir/mnt-$kind/$folder"
    for i in $(seq "$files"); do printf '%4096s' "$i" >"$dir/mnt-$kind/$folder/$i.txt"; done
    until [ "$(find "$dir/served/$folder" -name '*.txt' -size 4096c 2>/dev/null | wc -l)" = "$files" ]; do
        sleep 0.05
    done
    end=$(now)
    fusermount3 -u "$dir/mnt-$kind"
    rm -rf "${dir:?}/served/$folder"
    awk -v s="$start" -v e="$end" -v n="$files" 'BEGIN { printf "%.3f %.1f\n", e - s, n / (e - s) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "the drive over TLS beside a plain-HTTP bridge: reading ${size} MiB, writing ${files} files" \
    "of 4 KiB, ${rounds} rounds each"
for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then order="tls plain"; else order="plain tls"; fi
    for kind in $order; do
        result=$(read_once "$kind")
        echo "$result" >>"$dir/read-$kind.times"
        printf 'round %d read  %-5s %s s, %s MiB/s\n' "$round" "$kind" $result
        result=$(write_once "$kind")
        echo "$result" >>"$dir/write-$kind.times"
        printf 'round %d write %-5s %s s, %s files/s\n' "$round" "$kind" $result
    done
done
for what in read write; do
    tls_median=$(cut -d' ' -f1 "$dir/$what-tls.times" | median)
    plain_median=$(cut -d' ' -f1 "$dir/$what-plain.times" | median)
    printf 'median %-5s: TLS drive (ours) %s s   plain-HTTP bridge %s s   ratio %s\n' "$what" \
        "$tls_median" "$plain_median" \
        "$(awk -v a="$tls_median" -v b="$plain_median" 'BEGIN { printf "%.2f", a / b }')"
done
