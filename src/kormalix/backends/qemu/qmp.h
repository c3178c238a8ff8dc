// A client of QEMU's machine protocol (QMP): one JSON command a line, its
// answer ("return" or "error") read back with the events in between left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kormalix/keys.h"
#include "kormalix/unique_fd.h"

namespace kmx::qemu {

class Qmp {
 public:
  // Reads the greeting and leaves the capabilities negotiation; throws
  // remote::ProtocolError when QEMU does not answer as QMP does.
  explicit Qmp(UniqueFd fd);

  // Runs a command (`arguments` a JSON object, or empty) and returns the
  // answer's line. Throws remote::ProtocolError naming the command and
  // QEMU's description when it fails, or when no answer comes within 5 s.
  std::string command(const std::string& name, const std::string& arguments = "");
  // A human monitor command's text.
  std::string human(const std::string& command_line);
  // Reads and drops the events that came since the last command (QEMU
  // sends a STOP and a RESUME event for every step), without waiting, so
  // that they do not pile up in QEMU's output buffer over a long session.
  void drain();

 private:
  std::string line();
  UniqueFd fd_;
  std::string in_;
};

// The JSON string value of `key` in `json`, escapes undone; empty when none.
std::string json_string(const std::string& json, const std::string& key);
// The JSON whole number value of `key` in `json` (QMP's "icount": 123);
// nullopt when there is none.
std::optional<uint64_t> json_number(const std::string& json, const std::string& key);
// `text` as a JSON string literal.
std::string json_quote(const std::string& text);
// A key typed to the guest as the events of input-send-event (a JSON
// array): a stroke is the key's press and its release; a press or a
// release alone (the window reports both) is that one event. Empty for a
// key without a scan code.
std::string key_events(const Key& k);

}  // namespace kmx::qemu
