#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demos need,
# skipping those already present. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ gcc-multilib clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libncurses-dev libsdl2-dev libunicorn-dev libvterm-dev libchafa-dev
  libzydis-dev libcapstone-dev libdw-dev libelf-dev
  tmux python3 python3-pil imagemagick gdb xvfb hyperfine
)

# Debian's busybox-static for i386: a program that nobody here built, for the
# tests of --start and the symbols (they are skipped without it). It would
# replace a busybox of the machine's own architecture (both are
# /bin/busybox), so it is only installed where no other busybox is.
install_i386_busybox() {
  if dpkg-query -W -f='${Status}' busybox-static:i386 2>/dev/null | grep -q 'ok installed'; then return 0; fi
  if dpkg-query -W -f='${Status}' busybox 2>/dev/null | grep -q 'ok installed' ||
    dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'ok installed'; then
    echo "setup: busybox of another architecture installed; busybox-static:i386 left out" >&2
    return 0
  fi
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "setup: installing busybox-static:i386" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then "${sudo[@]}" dpkg --add-architecture i386; fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends busybox-static:i386 >/dev/null
}
install_i386_busybox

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
