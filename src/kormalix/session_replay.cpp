/*
 * Wraps a display so that the keys it gives the session can be recorded in a log or given back
 * from one, and opens, saves and judges such logs. open_recording or open_replay fills the log
 * first; session_display then puts the wrapper between the session and the real display. While a
 * replay runs, wait_key takes keys from the log, and at its end or at a mismatch it hands over to
 * the inner display within the same call. At the end, save_recording writes what was logged, or
 * replay_verdict compares the machine's state with the recorded one.
 */
#include "kormalix/session_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kormalix/read_to_end.h"

namespace kmx {

namespace {

// The mode is asked of the log at each call, not fixed at construction, so one object can go from
// replay to the live display while the session keeps using it.
class SessionDisplay final : public Display {
 public:
  SessionDisplay(Display& inner, SessionLog& log, std::function<void()> handover)
      : inner_(inner), log_(log), handover_(std::move(handover)) {}

  void repaint(const MachineMemory& m) override { inner_.repaint(m); }

  std::optional<Key> wait_key(const MachineMemory& m, int watch_fd) override {
    // A command belongs to the key it came with: one that the session did not fetch must not turn
    // up at a later key.
    command_.reset();
    if (log_.replaying()) {
      // Nothing here means either that the keys are done or that the counts differ; both hand over
      // and go on to the live wait below, so the caller sees no gap.
      if (const std::optional<Key> k = replayed()) return k;
      hand_over();
    }
    const std::optional<Key> k = inner_.wait_key(m, watch_fd);
    if (k && log_.recording()) log_.record({SessionEvent::Kind::Key, log_.now(), InputPlace::Tick, {*k}, {}});
    return k;
  }

  std::optional<Key> take_waiting_key(const std::function<bool(const Key&)>& wanted) override {
    if (log_.replaying()) {
      const SessionEvent* e = log_.next_key();
      // The event is only looked at here, and replayed() takes it. A key recorded by wait_key
      // stays in the log for wait_key, so a replay carries a key only where the recording did.
      if (e == nullptr || e->kind != SessionEvent::Kind::Carried || !wanted(e->keys.front())) return std::nullopt;
      return replayed();
    }
    const std::optional<Key> k = inner_.take_waiting_key(wanted);
    if (k && log_.recording()) log_.record({SessionEvent::Kind::Carried, log_.now(), InputPlace::Tick, {*k}, {}});
    return k;
  }

  std::optional<std::string> scripted_command() override {
    // The exchange empties command_, so the text is given once; without one the session opens its
    // prompt.
    if (log_.replaying()) return std::exchange(command_, std::nullopt);
    std::optional<std::string> c = inner_.scripted_command();
    // The session asks for a command only after wait_key gave it the ':', so that key's event is
    // already in the log.
    if (c && log_.recording()) log_.record_command(*c);
    return c;
  }

  // Keys typed for the target: the machine records them where it takes
  // them. A replay takes none of the display's (a key script's >KEY words
  // wait for the display's own turn); a signal still ends it.
  std::vector<Key> poll_keys(const MachineMemory& m, int timeout_ms, int fd) override {
    if (log_.replaying()) return {};
    return inner_.poll_keys(m, timeout_ms, fd);
  }
  bool keys_may_come() const override { return inner_.keys_may_come(); }
  bool closed() const override { return inner_.closed(); }
  std::string why() const override { return inner_.why(); }
  void set_panel(std::vector<HostLine> lines) override { inner_.set_panel(std::move(lines)); }
  void set_overlay(std::vector<HostLine> lines, bool page) override { inner_.set_overlay(std::move(lines), page); }
  Size panel_size() const override { return inner_.panel_size(); }
  Size page_size() const override { return inner_.page_size(); }
  bool panel_on() const override { return inner_.panel_on(); }
  int exit_status() const override { return inner_.exit_status(); }

 private:
  // The log's next key, read at the
  // count where the session read it; nothing once the keys are done or the
  // replay went elsewhere.
  std::optional<Key> replayed() {
    const SessionEvent* e = log_.next_key();
    if (e == nullptr) return std::nullopt;
    // A key recorded at instruction 5000 but asked for at 5003 is not given: the mismatch is noted
    // and the key stays untaken.
    if (e->icount != log_.now()) {
      log_.diverge("the debugger's key " + session_key_word(e->keys.front()) + " came at instruction " + std::to_string(log_.now()) +
                   ", recorded at " + std::to_string(e->icount));
      return std::nullopt;
    }
    // Key and text are copied before take_key moves the log on, as e points at the log's own
    // event.
    const Key k = e->keys.front();
    if (!e->text.empty()) command_ = e->text;
    log_.take_key();
    return k;
  }

  void hand_over() {
    // The callback runs before finish_replay, so it still finds the log in its replay; an empty
    // function is allowed.
    if (handover_) handover_();
    log_.finish_replay();
  }

  Display& inner_;
  SessionLog& log_;
  std::function<void()> handover_;
  // Set by replayed(), emptied by scripted_command() or by the next wait_key().
  std::optional<std::string> command_;
};

}  // namespace

namespace {

// A whole file, at most `limit` bytes: false with `why`.
bool read_file(const std::string& path, uint64_t limit, std::string& out, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  // A directory opens for reading without an error, so it is caught here and reported as EISDIR.
  // If fstat fails, the zeroed st is no directory and errno gives the reason.
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    why = "cannot read " + path + ": " + std::strerror(fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // The error is kept in err, so the close before the message cannot change it.
  const int err = read_to_end(fd, limit, out);
  close(fd);
  if (err != 0) {
    why = "cannot read " + path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

// The SHA-256 of a file: nullopt with `why`.
std::optional<std::string> file_sha256(const std::string& path, std::string& why) {
  std::string bytes;
  // The file is held in memory whole for the hash, with a limit of 4 GiB.
  if (!read_file(path, uint64_t{1} << 32, bytes, why)) return std::nullopt;
  return sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

constexpr uint64_t kMaxSessionFile = uint64_t{1} << 30;

}  // namespace

std::string open_recording(const std::string& path, const BackendOptions& bo, const std::vector<std::string>& ex, std::optional<SessionLog>& log) {
  // The file is written at the end: a folder it cannot go into is said now.
  const size_t slash = path.rfind('/');
  // "a.log" gives ".", "/a.log" gives "/", and "out/a.log" gives "out". Creating a file needs both
  // write and search permission on the folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  SessionMachine m;
  std::string why;
  const auto image = file_sha256(bo.target, why);
  if (!image) return why;
  m.image_sha256 = *image;
  m.image_path = bo.target;
  if (bo.data_file) {
    m.data_sha256 = file_sha256(*bo.data_file, why);
    if (!m.data_sha256) return why;
    m.data_path = bo.data_file;
  }
  m.start = bo.start;
  m.breaks = bo.breaks;
  m.ex = ex;
  m.magic_break = bo.magic_break;
  m.history = bo.history;
  // The log is made only after both hashes succeeded; a failure returns earlier and leaves it as
  // it was.
  log.emplace();
  log->machine() = std::move(m);
  return {};
}

std::string open_replay(const std::string& path, BackendOptions& bo, std::vector<std::string>& ex, std::optional<SessionLog>& log) {
  std::string text, why;
  if (!read_file(path, kMaxSessionFile, text, why)) return why;
  std::optional<SessionFile> f = parse_session(text, why);
  if (!f) return path + ": " + why;
  // m refers into f, so f may be moved into the log only after the last use of m.
  const SessionMachine& m = f->machine;
  const auto image = file_sha256(bo.target, why);
  if (!image) return why;
  // The contents decide, not the path: a moved or renamed image still replays.
  if (*image != m.image_sha256)
    return path + " was recorded with another image: " + m.image_path + " (SHA-256 " + m.image_sha256 + "), not " + bo.target + " (SHA-256 " + *image + ")";
  // What shaped the machine comes from the file; the command line may say
  // it again, not otherwise.
  const auto differs = [&](const std::string& option) { return path + ": the session was recorded with another " + option + "; leave it out to take the session's"; };
  if (m.data_sha256) {
    // A data file named on the command line may lie elsewhere, if its hash matches. data_path must
    // be set whenever data_sha256 is, as it is read even when the option was given.
    const std::string data = bo.data_file.value_or(*m.data_path);
    const auto hash = file_sha256(data, why);
    if (!hash) return why;
    if (*hash != *m.data_sha256) return path + " was recorded with another data file: " + *m.data_path + " (SHA-256 " + *m.data_sha256 + "), not " + data;
    bo.data_file = data;
  } else if (bo.data_file) {
    return path + ": the session was recorded without a data file (--data)";
  }
  // An option left out passes; one given must equal the recorded one. The start, the breaks, ex
  // and the log are written only after these checks.
  if (bo.start && bo.start != m.start) return differs("--start");
  if (!bo.breaks.empty() && bo.breaks != m.breaks) return differs("--break");
  if (!ex.empty() && ex != m.ex) return differs("--ex");
  bo.start = m.start;
  bo.breaks = m.breaks;
  ex = m.ex;
  // These two are taken from the session without a comparison, whatever bo held.
  bo.magic_break = m.magic_break;
  bo.history = m.history;
  log.emplace(std::move(*f));
  return {};
}

std::string save_recording(const SessionLog& log, const std::string& path, const SessionEnd& end) {
  return write_file_atomically(path, format_session(log.finished(end)));
}

bool replay_verdict(const SessionLog& log, const SessionEnd& now, std::string& words) {
  const SessionEnd& want = log.file().end;
  // A divergence decides first: even a replay that ends with equal registers fails after one.
  if (!log.diverged().empty()) {
    words = "the replay went elsewhere: " + log.diverged();
    return false;
  }
  const Registers& a = now.regs;
  const Registers& b = want.regs;
  // The instruction count, the eight general registers, EIP and EFLAGS must all agree; memory is
  // not compared.
  const bool same = now.icount == want.icount && a.eax == b.eax && a.ebx == b.ebx && a.ecx == b.ecx && a.edx == b.edx && a.esi == b.esi &&
                    a.edi == b.edi && a.esp == b.esp && a.ebp == b.ebp && a.eip == b.eip && a.eflags == b.eflags;
  char eip[16];
  std::snprintf(eip, sizeof eip, "%08X", a.eip);
  if (same) {
    words = "the replay reached the session's end: instruction " + std::to_string(now.icount) + ", EIP " + eip;
    return true;
  }
  char want_eip[16];
  std::snprintf(want_eip, sizeof want_eip, "%08X", b.eip);
  words = "the replay ended elsewhere than the session: instruction " + std::to_string(now.icount) + ", EIP " + eip + "; recorded " +
          std::to_string(want.icount) + ", EIP " + want_eip;
  return false;
}

// The result keeps references to both inner and log, so the log must outlive it too.
std::unique_ptr<Display> session_display(Display& inner, SessionLog& log, std::function<void()> handover) {
  return std::make_unique<SessionDisplay>(inner, log, std::move(handover));
}

}  // namespace kmx
