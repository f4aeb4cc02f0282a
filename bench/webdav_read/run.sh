#!/bin/bash
# Reading a large file from the WebDAV drive: the mount as the application makes it (rclone's
# write cache on, in a cache folder of its own) beside a plain `rclone mount` with the options it
# had before the cache, both of one `rclone serve webdav` bridge in the same run. Each round reads
# the file cold (a fresh mount of each kind), alternating which goes first; prints each round and
# the median of each.
#
#   bench/webdav_read/run.sh BUILD [MiB]      (default 256 MiB)
#
# Needs rclone, fusermount3 and a usable /dev/fuse; as root it runs in a private mount namespace.
set -euo pipefail
build=$1 size=${2:-256} rounds=5
reader=$build/bench/bin/webdav_read_bench
if [ "${NB_BENCH_INSIDE:-}" != 1 ] && [ "$(id -u)" = 0 ]; then
    NB_BENCH_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
command -v rclone >/dev/null && command -v fusermount3 >/dev/null ||
    { echo "webdav_read: needs rclone and fusermount3" >&2; exit 1; }

dir=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
url=http://127.0.0.1:$port/
bridge=
cleanup() {
    for m in "$dir"/mnt-*; do fusermount3 -u "$m" 2>/dev/null || true; done
    [ -n "$bridge" ] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/served"
head -c "$((size << 20))" /dev/urandom >"$dir/served/large.bin"
rclone serve webdav "$dir/served" --addr "127.0.0.1:$port" --config /dev/null >/dev/null 2>&1 &
bridge=$!
for _ in $(seq 50); do curl -s -o /dev/null "$url" && break; sleep 0.1; done

remote=":webdav,url=\"$url\":"
# one KIND: mounts, reads the file once, unmounts; prints the reader's "<seconds> <MiB/s>".
one() {
    local kind=$1 point=$dir/mnt-$1
    mkdir -p "$point"
    if [ "$kind" = cache ]; then
        rm -rf "$dir/cache"
        rclone mount "$remote" "$point" --devname "$url" --daemon --config /dev/null \
            --cache-dir "$dir/cache" --vfs-cache-mode writes --vfs-cache-max-size 2G \
            --vfs-cache-max-age 1h
    else
        rclone mount "$remote" "$point" --devname "$url" --daemon --config /dev/null
    fi
    "$reader" "$point/large.bin"
    fusermount3 -u "$point"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "reading ${size} MiB through rclone serve webdav, ${rounds} cold rounds per mount"
for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then order="plain cache"; else order="cache plain"; fi
    for kind in $order; do
        result=$(one "$kind")
        echo "$result" >>"$dir/$kind.times"
        printf 'round %d %-5s %s s, %s MiB/s\n' "$round" "$kind" $result
    done
done
printf 'median: write cache (ours) %s s   plain rclone mount (before) %s s\n' \
    "$(cut -d' ' -f1 "$dir/cache.times" | median)" "$(cut -d' ' -f1 "$dir/plain.times" | median)"
