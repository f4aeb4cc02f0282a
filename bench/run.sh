#!/bin/bash
# Builds every program optimised and without sanitizers into build-bench/, then runs the
# benchmarks: all of them, or only the folders named.
#
#   bash bench/run.sh              every benchmark
#   bash bench/run.sh NAME...      only bench/NAME/
#
# Each bench/NAME/run.sh gets the build folder as its argument and prints our figure beside a
# reference measured in the same run. These are measurements, not tests: nothing fails on a
# slow machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in bench/*/; do
    [ -f "$dir/run.sh" ] && names+=("$(basename "$dir")")
  done
fi
for name in "${names[@]}"; do
  if [ ! -f "bench/$name/run.sh" ]; then
    echo "bench: no benchmark named $name" >&2
    exit 2
  fi
  echo "== $name"
  bash "bench/$name/run.sh" "$build"
done
