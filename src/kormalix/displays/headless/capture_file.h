// Where a capture goes: the file that a path names, replaced whole.
#pragma once

#include <string>
#include <string_view>

namespace kmx {

// Writes `bytes` to what `path` names. A regular file, or a name that does
// not exist yet, is replaced atomically: the bytes go to a fresh temporary
// file beside it, which is then renamed over it, so that a reader never sees
// half a capture and no other name in the folder changes. A symbolic link is
// followed first (the file it names is replaced, the link stays a link, as
// a shell's `>` would treat it). Anything else, a FIFO, a terminal, a device
// or /dev/stdout onto a pipe, is opened and written directly. False with
// errno set when it cannot; no temporary file is left behind then.
bool write_capture(const std::string& path, std::string_view bytes);

}  // namespace kmx
