#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR WORK_DIR
#
# Installs BUILD_DIR with the prefix /usr into a fresh DESTDIR under WORK_DIR
# and checks the layout, then runs the installed kormalix headless on an
# installed pc demo: its first screen proves that the host found the
# debugger and the pc backend's module where they were installed (nothing
# of that name is beside it).
# Then the debugger is moved away: the host must name where it looked, and
# --debugger must still reach it. The window display is a module that only
# a window loads: the installed host links no SDL2, opens a window (SDL's
# dummy driver) through the installed module, and without the module, or
# with a broken one, says which file it looked for and why it failed. The
# same for the pc backend's module and Unicorn.
set -euo pipefail

cmake=$1
build=$2
work=$3
mkdir -p "$work"
tmp=$(mktemp -d "$work/install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
dest=$tmp/dest
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

if ! DESTDIR=$dest "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install (is everything built?)" >&2
  exit 1
fi

usr=$dest/usr
# Each installed path, and whether it must be executable.
while read -r mode path; do
  if [[ ! -f $usr/$path ]]; then
    fail "not installed: $path"
  elif [[ $mode == x && ! -x $usr/$path ]]; then
    fail "not executable: $path"
  fi
done <<'LIST'
x bin/kormalix
x bin/vxl-disasm
x libexec/kormalix/vextrel
f libexec/kormalix/kormalix-window.so
f libexec/kormalix/kormalix-pc.so
x share/kormalix/examples/native/raw
x share/kormalix/examples/native/demo
f share/kormalix/examples/pc/demo13h.elf
f share/kormalix/examples/pc/hicolour.elf
f share/kormalix/examples/pc/exceptions.elf
f share/kormalix/examples/pc/picture.kpic
f share/kormalix/examples/pc/crt0.S
f share/kormalix/examples/pc/kmx_pc.h
f share/doc/kormalix/README.md
f share/man/man1/kormalix.1
LIST
# The debugger cannot run by itself: it stays off PATH.
[[ -e $usr/bin/vextrel ]] && fail "vextrel installed in bin"

# The man page renders without a warning.
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$usr/share/man/man1/kormalix.1" 2>&1)
  [[ -z $warnings ]] || fail "man page warnings: $warnings"
fi

kormalix=$usr/bin/kormalix
demo=$usr/share/kormalix/examples/pc/demo13h.elf

# first_screen NAME [OPTIONS...]: runs the installed host on the demo with a
# dump of the first screen and q, and checks the frame and the entry point.
first_screen() {
  local name=$1
  shift
  local dump=$tmp/$name.txt
  if ! "$kormalix" --display=none --keys "dump:$dump q" "$@" --machine=pc "$demo" >"$tmp/$name.out" 2>&1; then
    fail "$name: kormalix failed: $(cat "$tmp/$name.out")"
    return
  fi
  grep -q '.VEXTREL v' "$dump" || fail "$name: no debugger frame in the dump"
  # The code pane starts at the entry, which pc images have at 00100000h and up.
  grep -qE '^│ 001[0-9A-F]{5}:' "$dump" || fail "$name: code pane not at the demo's entry"
  grep -q 'F7 trace' "$dump" || fail "$name: no key list in the dump"
}

first_screen installed

# Without the debugger in its place the host ends with a message naming
# both places it looked, and the debugger's path can still be given.
mkdir "$tmp/elsewhere"
mv "$usr/libexec/kormalix/vextrel" "$tmp/elsewhere/vextrel"
set +e
"$kormalix" --display=none --keys "q" --machine=pc "$demo" >"$tmp/missing.out" 2>&1
status=$?
set -e
[[ $status -eq 1 ]] || fail "missing debugger: status $status, expected 1"
grep -q "cannot find the debugger" "$tmp/missing.out" || fail "missing debugger: $(cat "$tmp/missing.out")"
grep -qF "$usr/libexec/kormalix/vextrel" "$tmp/missing.out" ||
  fail "missing debugger: the message does not name $usr/libexec/kormalix/vextrel"

first_screen option --debugger="$tmp/elsewhere/vextrel"

mv "$tmp/elsewhere/vextrel" "$usr/libexec/kormalix/vextrel"

# The window display, from the installed module: a capture of the first
# screen and q, through the window's test script.
module=$usr/libexec/kormalix/kormalix-window.so
ldd "$kormalix" | grep -q libSDL2 && fail "the installed host links SDL2 itself"
ldd "$kormalix" | grep -q libunicorn && fail "the installed host links Unicorn itself"
# window NAME: runs the installed host on the demo in a window; its output
# is left in $tmp/NAME.out, its status in $status.
window() {
  set +e
  SDL_VIDEODRIVER=dummy KORMALIX_WINDOW_SCRIPT="capture:$tmp/$1.png q" \
    "$kormalix" --display=window --machine=pc "$demo" >"$tmp/$1.out" 2>&1
  status=$?
  set -e
}
window window
if [[ $status -ne 0 ]]; then
  fail "window: kormalix failed ($status): $(cat "$tmp/window.out")"
elif [[ "$(head -c 4 "$tmp/window.png" 2>/dev/null | tail -c 3)" != PNG ]]; then
  fail "window: no capture of the window"
fi

# A broken module where the host looks first (beside it) is an error that
# names the file and the loader's reason; none at all names both places.
printf 'not a module\n' >"$usr/bin/kormalix-window.so"
window broken
[[ $status -eq 1 ]] || fail "broken module: status $status, expected 1"
grep -qF "cannot load the window display's module $usr/bin/kormalix-window.so: " "$tmp/broken.out" &&
  grep -q "invalid ELF header\|file too short" "$tmp/broken.out" ||
  fail "broken module: $(cat "$tmp/broken.out")"
rm "$usr/bin/kormalix-window.so"
mv "$module" "$tmp/elsewhere/"
window missing
[[ $status -eq 1 ]] || fail "missing module: status $status, expected 1"
grep -qF "cannot find the window display's module: neither $usr/bin/kormalix-window.so nor $module exists" \
  "$tmp/missing.out" || fail "missing module: $(cat "$tmp/missing.out")"

mv "$tmp/elsewhere/kormalix-window.so" "$module"

pc_module=$usr/libexec/kormalix/kormalix-pc.so
mv "$pc_module" "$tmp/elsewhere/"
set +e
"$kormalix" --display=none --keys q --machine=pc "$demo" >"$tmp/missing-pc.out" 2>&1
status=$?
set -e
[[ $status -eq 1 ]] || fail "missing pc module: status $status, expected 1"
grep -qF "cannot find the pc backend's module: neither $usr/bin/kormalix-pc.so nor $pc_module exists" \
  "$tmp/missing-pc.out" || fail "missing pc module: $(cat "$tmp/missing-pc.out")"

if ((fails > 0)); then
  echo "$fails check(s) failed" >&2
  exit 1
fi
echo "install: all checks passed"
