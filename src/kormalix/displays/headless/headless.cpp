#include "kormalix/displays/headless/headless.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kormalix/machine_memory.h"
#include "kormalix/screen/screen.h"
#include "kormalix/signals.h"

namespace kmx {

std::deque<ScriptItem> parse_key_script(const std::string& script) {
  std::deque<ScriptItem> items;
  std::istringstream in(script);
  std::string word;
  while (in >> word) {
    if (word.starts_with("dump:") && word.size() > 5) {
      items.push_back({ScriptItem::Kind::Dump, {}, word.substr(5)});
    } else if (word.starts_with("png:") && word.size() > 4) {
      items.push_back({ScriptItem::Kind::Png, {}, word.substr(4)});
    } else if (word.size() > 1 && word[0] == '>') {
      const auto k = key_by_name(word.substr(1));
      if (!k) throw std::invalid_argument("key script: unknown key '" + word.substr(1) + "'");
      items.push_back({ScriptItem::Kind::RunKey, *k, {}});
    } else {
      const auto k = key_by_name(word);
      if (!k) throw std::invalid_argument("key script: unknown key '" + word + "'");
      items.push_back({ScriptItem::Kind::Key, *k, {}});
    }
  }
  return items;
}

namespace {

class HeadlessDisplay final : public Display {
 public:
  explicit HeadlessDisplay(std::deque<ScriptItem> items) : items_(std::move(items)) {}

  void repaint(const MachineMemory&) override {}

  std::optional<Key> wait_key(const MachineMemory& m, int) override {
    if (closed_) return std::nullopt;
    captures(m);
    if (closed_) return std::nullopt;
    if (signal_pending()) return close("the host was asked to stop");
    if (items_.empty()) return close("key script ended; session closed");
    if (items_.front().kind == ScriptItem::Kind::RunKey)
      return close("key script: a key for a running target came while the debugger waits for a key");
    const Key k = items_.front().key;
    items_.pop_front();
    return k;
  }

  std::vector<Key> poll_keys(const MachineMemory&, int timeout_ms, int fd) override {
    if (!closed_ && !items_.empty() && items_.front().kind == ScriptItem::Kind::RunKey) {
      const Key k = items_.front().key;
      items_.pop_front();
      return {k};
    }
    if (signal_pending()) {
      close("the host was asked to stop");
      return {};
    }
    if (timeout_ms != 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
    }
    return {};
  }

  bool keys_may_come() const override { return !items_.empty() && items_.front().kind == ScriptItem::Kind::RunKey; }
  bool closed() const override { return closed_; }
  std::string why() const override { return why_; }

 private:
  std::nullopt_t close(std::string why) {
    closed_ = true;
    why_ = std::move(why);
    return std::nullopt;
  }

  void captures(const MachineMemory& m) {
    while (!items_.empty() && (items_.front().kind == ScriptItem::Kind::Dump || items_.front().kind == ScriptItem::Kind::Png)) {
      const ScriptItem item = items_.front();
      items_.pop_front();
      bool ok;
      if (item.kind == ScriptItem::Kind::Dump) {
        ok = write_whole(item.path, text_dump(m));
      } else {
        ok = write_png(item.path, render(m));
      }
      if (!ok) {
        close("cannot write " + item.path + ": " + std::strerror(errno));
        return;
      }
    }
  }

  // Writes to a temporary name and renames it, so that a reader never sees
  // half a dump.
  static bool write_whole(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out << text;
      out.flush();
      if (!out) {
        std::remove(tmp.c_str());
        return false;
      }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      const int e = errno;
      std::remove(tmp.c_str());
      errno = e;
      return false;
    }
    return true;
  }

  std::deque<ScriptItem> items_;
  bool closed_ = false;
  std::string why_;
};

}  // namespace

std::unique_ptr<Display> make_headless_display(const std::string& script) {
  return std::make_unique<HeadlessDisplay>(parse_key_script(script));
}

}  // namespace kmx
