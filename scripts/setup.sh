#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demos need,
# skipping those already present. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ gcc-multilib clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libncurses-dev libsdl2-dev libunicorn-dev libvterm-dev libchafa-dev
  libzydis-dev zydis-tools libcapstone-dev libdw-dev libelf-dev
  tmux python3 python3-pil imagemagick gdb xvfb xdotool hyperfine
  gdbserver qemu-user qemu-system-x86 memtest86+
  qemu-utils
)

# Debian's own i386 programs that the native machine's tests run as targets:
# lua5.4 (its readline waits in pselect6) and vim.tiny (select).
I386_PACKAGES=(lua5.4:i386 vim-tiny:i386)

ensure_i386_architecture() {
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then "${sudo[@]}" dpkg --add-architecture i386; fi
}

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
  ensure_i386_architecture
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends busybox-static:i386 >/dev/null
}
install_i386_busybox

ensure_i386_architecture
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
# As for busybox: an i386 program would replace the machine's own build of
# it (one /usr/bin name for both), so it is only installed where none is.
native_arch=$(dpkg --print-architecture)
for p in "${I386_PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then continue; fi
  if dpkg-query -W -f='${Status}' "${p%:i386}:$native_arch" 2>/dev/null | grep -q 'ok installed'; then
    echo "setup: ${p%:i386} of another architecture installed; $p left out" >&2
    continue
  fi
  missing+=("$p")
done

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# The pc backend needs Unicorn 2.1 or later (2.0 sends every store through the
# engine's slow path). Where the machine's own release has no such version
# (Debian 12), libunicorn2t64 and libunicorn-dev alone come from Debian 13:
# a source entry that reuses the mirror of the machine's own apt sources and a
# pin that keeps every other package of Debian 13 at priority 1, so nothing
# else of the system changes. Both files are our own and rewritten each run.
UNICORN_MIN=2.1
UNICORN_LIST=/etc/apt/sources.list.d/kormalix-unicorn-trixie.sources
UNICORN_PIN=/etc/apt/preferences.d/kormalix-unicorn-trixie

unicorn_installed_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' libunicorn-dev 2>/dev/null) || return 1
  [[ -n $v ]] && dpkg --compare-versions "$v" ge "$UNICORN_MIN"
}

unicorn_candidate_ok() {
  local v
  v=$(apt-cache policy libunicorn-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
  [[ -n $v && $v != "(none)" ]] && dpkg --compare-versions "$v" ge "$UNICORN_MIN"
}

# The first Debian archive URI of the machine's own sources (deb822 files or
# one-line lists), with the keyring its entry names, as "URI KEYRING".
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v want="$1" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uri = ""; suites = ""; key = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
          if ($i ~ /^Suites:/) { suites = " " $i " " }
          if ($i ~ /^Signed-By:/) { key = $i; sub(/^Signed-By:[ \t]*/, "", key) }
        }
        if (uri != "" && suites ~ (" " want " ")) { print uri, key; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v want="$1" '
      $1 == "deb" {
        i = 2; key = ""
        if ($2 ~ /^\[/) {
          for (; i <= NF && $i !~ /\]$/; i++) if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key) }
          if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
          i++
        }
        if ($(i + 1) == want) { print $i, key; exit }
      }' "$f"
  done
}

ensure_unicorn() {
  unicorn_installed_ok && return 0
  "${SUDO[@]}" apt-get update -qq
  if ! unicorn_candidate_ok; then
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if [[ $codename != bookworm ]]; then
      echo "setup: this release ($codename) has no Unicorn >= $UNICORN_MIN; install it by hand" >&2
      exit 1
    fi
    local mirror uri key
    mirror=$(debian_mirror bookworm | head -n 1)
    uri=${mirror%% *}
    key=${mirror#* }
    if [[ -z $uri ]]; then
      echo "setup: no Debian mirror found in /etc/apt/sources.list{,.d}; cannot add Debian 13 for Unicorn" >&2
      exit 1
    fi
    [[ -n $key && $key != "$uri" ]] || key=/usr/share/keyrings/debian-archive-keyring.gpg
    # Debian 13's signing keys come with Debian 12's current keyring.
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends debian-archive-keyring >/dev/null
    echo "setup: Unicorn from Debian 13 via $uri ($UNICORN_LIST, $UNICORN_PIN)" >&2
    printf '%s\n' "# Debian 13, for libunicorn2t64 and libunicorn-dev only (see $UNICORN_PIN)." \
      "Types: deb" "URIs: $uri" "Suites: trixie" "Components: main" "Signed-By: $key" |
      "${SUDO[@]}" tee "$UNICORN_LIST" >/dev/null
    printf '%s\n' "# Only Unicorn comes from Debian 13; the rest of it is never chosen." \
      "Package: libunicorn2t64 libunicorn-dev" "Pin: release n=trixie" "Pin-Priority: 990" "" \
      "Package: *" "Pin: release n=trixie" "Pin-Priority: 1" |
      "${SUDO[@]}" tee "$UNICORN_PIN" >/dev/null
    "${SUDO[@]}" apt-get update -qq
    if ! unicorn_candidate_ok; then
      echo "setup: Debian 13 offers no Unicorn >= $UNICORN_MIN either" >&2
      exit 1
    fi
  fi
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends libunicorn-dev >/dev/null
  unicorn_installed_ok || { echo "setup: Unicorn >= $UNICORN_MIN did not install" >&2; exit 1; }
}
ensure_unicorn

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
