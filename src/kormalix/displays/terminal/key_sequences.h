// The terminal's key sequences: what xterm, rxvt, screen, tmux and the
// Linux console send for the keys the debugger knows, and the decoder that
// turns what the terminal library passes on into PC keys. No terminal
// library here, so that the decoding is tested on plain byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/displays/key_input.h"
#include "kormalix/keys.h"

namespace kmx::terminal {

struct KeySequence {
  std::string_view bytes;
  Key key;
};

// The sequences of common terminals, for the keys where their terminfo
// entry (or the one TERM names) says otherwise. The display lets the
// terminal library match them, where terminfo does not already bind the
// same bytes, so that a sequence split over two reads still arrives whole.
std::span<const KeySequence> key_sequences();

// The key of a whole sequence of the table.
std::optional<Key> key_for_sequence(std::string_view bytes);

// Input after the terminal library: keys it matched itself (terminfo's key
// strings, the table above) and the characters it did not match. An Esc
// with '[' or 'O' after it starts a sequence; the decoder collects it up to
// its final byte and gives its key, or drops it when no table knows it (it
// is never typed as text). Any other Esc goes to the Esc-digit fallback
// (key_input.h) with the key after it.
class KeyDecoder {
 public:
  void key(Key k, int64_t now_ms, std::vector<Key>& out);
  void character(char32_t c, int64_t now_ms, std::vector<Key>& out);
  // The end of the input that has arrived: an Esc that nothing followed
  // waits in the fallback; the start of a sequence is dropped. Also delivers
  // a fallback Esc whose time is up.
  void flush(int64_t now_ms, std::vector<Key>& out);
  // Milliseconds until a pending Esc is due, or -1 when none is pending.
  int wait_ms(int64_t now_ms) const { return esc_.wait_ms(now_ms); }
  // The Esc-digit fallback, off while the target runs (key_input.h).
  void fallback(bool on, std::vector<Key>& out) { esc_.enable(on, out); }

 private:
  void end_sequence(int64_t now_ms, std::vector<Key>& out);

  std::string seq_;  // an Esc and what came after it, while a sequence may follow
  EscFallback esc_;
};

}  // namespace kmx::terminal
