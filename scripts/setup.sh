#!/bin/bash
# Installs every Debian package the build and the tests need, then configures and builds into
# ./build. Safe to run again.
#
#   bash scripts/setup.sh          install, build the three programs (the application can start;
#                                  `cmake --build build` builds the test suites)
#   bash scripts/setup.sh --ci     install clang too, build everything with AddressSanitizer,
#                                  UndefinedBehaviorSanitizer and warnings as errors (what CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
for arg in "$@"; do
  case "$arg" in
    --ci) ci=1 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

packages=(
  cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev
  nlohmann-json3-dev libre2-dev libicu-dev libssl-dev libasio-dev libcurl4-openssl-dev libpugixml-dev
  libsecret-1-dev libsecret-tools libglib2.0-dev gnome-keyring dbus dbus-user-session dbus-x11
  qt6-base-dev libxcb1-dev xvfb xauth icewm xdg-utils desktop-file-utils xdotool imagemagick x11-apps
  libfuse3-dev fuse3 rclone
  systemd util-linux procps iproute2 passwd curl
  python3 openssl strace faketime
)

# CI also builds the tree with clang, to keep it warning-free with both compilers.
if [ "$ci" = 1 ]; then packages+=(clang); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y -o DPkg::Lock::Timeout=600 "${packages[@]}"
fi

cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "$ci" = 1 ]; then
  cmake_args+=(-DNB_SANITIZE=ON -DNB_WERROR=ON)
fi
cmake -S . -B build "${cmake_args[@]}"
if [ "$ci" = 1 ]; then
  cmake --build build
else
  cmake --build build --target nimbrel-storage nimbrel-storage-helper nimbrel-storage-fs
fi
