#!/bin/bash
# The mount table read from a generated 2,000-entry mountinfo, beside glibc's getmntent reading
# the same mounts in /proc/mounts form, both in the same run.
set -euo pipefail
exec "$1/bench/bin/mount_table_bench"
