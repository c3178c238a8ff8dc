#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demos need,
# skipping those already present. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ gcc-multilib clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libncurses-dev libsdl2-dev libunicorn-dev libvterm-dev libchafa-dev
  libzydis-dev libcapstone-dev
  tmux python3 python3-pil imagemagick gdb xvfb hyperfine
  gdbserver qemu-user qemu-system-x86 memtest86+
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
