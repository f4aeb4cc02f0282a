#!/bin/sh
# A pin script that returns at once with the summary line a real pin prints.
echo "warmup cache: 1 files (4.0 KiB bytes)"
