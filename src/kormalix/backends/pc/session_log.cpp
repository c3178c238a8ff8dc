/*
 * Turns a recorded session into a text of one fact a line and reads it back, with the SHA-256 and
 * the file write that go with it. Writing and reading share one table of places, one spelling of
 * keys and one way of escaping, so a change to one side needs the same change to the other.
 * Reading stops at the first bad line and hands out nothing half filled. A session being replayed
 * keeps its events in one list with two positions, one for the machine's inputs and one for the
 * debugger's keys, so each side moves on without using up the other's events.
 */
#include "kormalix/backends/pc/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

namespace kmx {

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4)

namespace {

// Round i of compress() adds entry i, so the order counts as much as the values: any change gives
// different hashes.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be,
    0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa,
    0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85,
    0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3,
    0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f,
    0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined for n = 0; the calls here use 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads exactly 64 bytes and updates h in place. h carries the state from block to block, so the
// blocks must come in order.
void compress(std::array<uint32_t, 8>& h, const uint8_t* block) {
  uint32_t w[64];
  // Bytes are joined high byte first whatever the host's byte order: 61 62 63 80 becomes
  // 0x61626380.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  // Each word is built from earlier ones, w[16] from w[0], w[1], w[9] and w[14], so the loop must
  // run upwards.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    // t1 and t2 are both taken from the old values, before the shift below overwrites any of them.
    const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift starts at hh so that each value is copied before it is replaced; e takes the old d
    // before d takes c.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const uint32_t add[8] = {a, b, c, d, e, f, g, hh};
  // The block's result is added to the state it started from; wrapping at 32 bits is part of the
  // algorithm.
  for (int i = 0; i < 8; ++i) h[i] += add[i];
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = 0;
  for (; i + 64 <= bytes.size(); i += 64) compress(h, bytes.data() + i);
  // The last block(s): the rest, the 1 bit, zeros, the length in bits.
  uint8_t tail[128] = {};
  // The loop above leaves 0 to 63 bytes, so the 0x80 marker still fits in the first 64 bytes of
  // the tail.
  const size_t rest = bytes.size() - i;
  std::memcpy(tail, bytes.data() + i, rest);
  tail[rest] = 0x80;
  // The marker and the length need 9 bytes: a rest of 55 still fits in one block, a rest of 56
  // needs a second.
  const size_t n = rest + 9 <= 64 ? 64 : 128;
  const uint64_t bits = uint64_t{bytes.size()} * 8;
  // The length is stored high byte first at the very end: 3 bytes of input are 24 bits, so the
  // last byte is 0x18 and the seven before it are 0.
  for (int k = 0; k < 8; ++k) tail[n - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
  for (size_t k = 0; k < n; k += 64) compress(h, tail + k);
  std::string out;
  // Eight digits and the terminator. The leading zeros of %08x keep the result at 64 digits, which
  // is_hash() requires.
  char b[9];
  for (const uint32_t v : h) {
    std::snprintf(b, sizeof b, "%08x", v);
    out += b;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Keys

std::string session_key_word(Key k) {
  // A name is used only if it stands for both the same ASCII and the same scan code; otherwise the
  // replay would get a different key.
  if (k.press == Key::Press::Stroke)
    for (const std::string_view name : key_names())
      if (const auto n = key_by_name(name); n && n->ascii == k.ascii && n->scan == k.scan) return std::string(name);
  // A character may stand for itself only if key_for_char() gives this very key back. The blank is
  // left out because blanks separate the words of a line.
  if (k.press == Key::Press::Stroke && k.ascii > 0x20 && k.ascii < 0x7F && key_for_char(k.ascii) == k) return std::string(1, static_cast<char>(k.ascii));
  char b[8];
  // ASCII 0x1B with scan code 0x01 gives x1B01, its press x1B01d and its release x1B01u. Presses
  // and releases are spelled this way even where the stroke has a name.
  std::snprintf(b, sizeof b, "x%02X%02X", k.ascii, k.scan);
  return std::string(b) + (k.press == Key::Press::Down ? "d" : k.press == Key::Press::Up ? "u" : "");
}

std::optional<Key> parse_session_key_word(const std::string& word) {
  if (word.size() >= 5 && word.size() <= 6 && word[0] == 'x' && word != "x") {
    unsigned v = 0;
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the end is checked too: x1Bzz is not taken as a code but goes on to key_by_name().
    const auto [end, ec] = std::from_chars(word.data() + 1, word.data() + 5, v, 16);
    if (ec == std::errc() && end == word.data() + 5) {
      Key k{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      if (word.size() == 5) return k;
      if (word[5] == 'd') k.press = Key::Press::Down;
      else if (word[5] == 'u') k.press = Key::Press::Up;
      else return std::nullopt;
      return k;
    }
  }
  return key_by_name(word);
}

// ---------------------------------------------------------------------------
// The file

namespace {

// Used in both directions, so a new InputPlace needs a row here: without one it is written as "?",
// which parse_place() refuses. Changing a word makes files already recorded with it unreadable.
constexpr std::pair<InputPlace, std::string_view> kPlaces[] = {
    {InputPlace::Tick, "tick"}, {InputPlace::Slice, "slice"}, {InputPlace::Sleep, "sleep"},
    {InputPlace::SleepDue, "sleep-due"}, {InputPlace::Step, "step"}, {InputPlace::Wait, "wait"}, {InputPlace::Deliver, "deliver"}};

std::string_view place_word(InputPlace p) {
  for (const auto& [place, word] : kPlaces)
    if (place == p) return word;
  return "?";
}

std::optional<InputPlace> parse_place(std::string_view w) {
  for (const auto& [place, word] : kPlaces)
    if (word == w) return place;
  return std::nullopt;
}

// A text that ends a line (a path, a command): a newline or a backslash
// is written as \n or \\, so that one line stays one line.
std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    // The backslash must be doubled as well, or a text holding a backslash and an n would come
    // back as a newline.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash, so the pair is used up together. A lone
    // backslash at the end, or any other letter after one, makes the text invalid.
    if (++i == s.size()) return std::nullopt;
    if (s[i] == '\\') out += '\\';
    else if (s[i] == 'n') out += '\n';
    else return std::nullopt;
  }
  return out;
}

// Strict: the whole text must be digits of the base and fit in 64 bits, so "", "12x" and "+5"
// fail. v may be changed even on failure.
bool parse_u64(std::string_view s, uint64_t& v, int base = 10) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool is_hash(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The first word of `line` and the rest after one blank.
std::pair<std::string_view, std::string_view> split(std::string_view line) {
  // Cuts at the first blank only, so a path or command in the rest keeps its own blanks. The views
  // point into the caller's text.
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {line, {}};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// parse_session() needs the format line first and the end line last. Optional facts that are not
// set get no line.
std::string format_session(const SessionFile& f) {
  std::ostringstream o;
  const SessionMachine& m = f.machine;
  o << kSessionFormat << ' ' << kSessionVersion << '\n';
  o << "image sha256 " << m.image_sha256 << ' ' << escaped(m.image_path) << '\n';
  if (m.data_sha256) o << "data sha256 " << *m.data_sha256 << ' ' << escaped(m.data_path.value_or("")) << '\n';
  if (m.start) o << "start " << escaped(*m.start) << '\n';
  for (const std::string& b : m.breaks) o << "break-at " << escaped(b) << '\n';
  for (const std::string& e : m.ex) o << "ex " << escaped(e) << '\n';
  o << "magic-break " << (m.magic_break ? "on" : "off") << '\n';
  o << "history " << m.history << '\n';
  for (const SessionEvent& e : f.events) {
    switch (e.kind) {
      case SessionEvent::Kind::Key:
      case SessionEvent::Kind::Carried:
        o << (e.kind == SessionEvent::Kind::Key ? "key " : "carried ") << e.icount << ' ' << session_key_word(e.keys.at(0)) << '\n';
        // Must directly follow its key's line, as the reader attaches a command to the last event
        // read.
        if (!e.text.empty()) o << "command " << escaped(e.text) << '\n';
        break;
      case SessionEvent::Kind::Input:
        o << "input " << e.icount << ' ' << place_word(e.place);
        // No keys is a valid input too: a sleep cut short with nothing typed ends its line after
        // the place.
        for (const Key k : e.keys) o << ' ' << session_key_word(k);
        o << '\n';
        break;
      case SessionEvent::Kind::Break: o << "break " << e.icount << ' ' << place_word(e.place) << '\n'; break;
      case SessionEvent::Kind::Restart: o << "restart\n"; break;
    }
  }
  const Registers& r = f.end.regs;
  // Ten registers of 8 digits and 9 blanks take 89 characters. Their order must match the list
  // that fills f.end.regs in parse_session().
  char regs[128];
  std::snprintf(regs, sizeof regs, "%08X %08X %08X %08X %08X %08X %08X %08X %08X %08X", r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.esp,
                r.ebp, r.eip, r.eflags);
  o << "end " << f.end.icount << ' ' << regs << '\n';
  return o.str();
}

std::optional<SessionFile> parse_session(const std::string& text, std::string& error) {
  SessionFile f;
  size_t number = 0;
  bool ended = false, image = false;
  const auto fail = [&](const std::string& why) -> std::optional<SessionFile> {
    error = number == 0 ? why : "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  if (text.empty()) return fail("empty, not a session file");
  // This also guarantees that the search for a newline below finds one for every line.
  if (text.back() != '\n') return fail("truncated: the last line is not whole");
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    ++number;
    const auto [word, tail] = split(line);
    // The version is settled before any other line is read, so a file of another version is
    // reported as that and not as a bad line.
    if (number == 1) {
      if (word != kSessionFormat) return fail("not a session file (it does not start with \"" + std::string(kSessionFormat) + "\")");
      uint64_t v = 0;
      if (!parse_u64(tail, v)) return fail("no format version");
      if (v != kSessionVersion) return fail("version " + std::string(tail) + " of the format; this kormalix reads version " + std::to_string(kSessionVersion));
      continue;
    }
    if (ended) return fail("text after the end line");
    const std::vector<std::string> w = words_of(tail);
    uint64_t icount = 0;
    if (word == "image" || word == "data") {
      // Two cuts take off the kind and the hash; what is left is the path, blanks included.
      const auto [kind, more] = split(tail);
      const auto [hash, path] = split(more);
      const auto p = unescaped(path);
      if (kind != "sha256" || !is_hash(hash) || !p) return fail("a bad " + std::string(word) + " line (\"" + std::string(word) + " sha256 HASH PATH\")");
      if (word == "image") {
        f.machine.image_sha256 = hash;
        f.machine.image_path = *p;
        image = true;
      } else {
        f.machine.data_sha256 = std::string(hash);
        f.machine.data_path = *p;
      }
    } else if (word == "start" || word == "break-at" || word == "ex" || word == "command") {
      const auto t = unescaped(tail);
      if (!t) return fail("a bad escape in the text");
      if (word == "start") f.machine.start = *t;
      if (word == "break-at") f.machine.breaks.push_back(*t);
      if (word == "ex") f.machine.ex.push_back(*t);
      if (word == "command") {
        // Accepts a command only when the last event is a key that has none yet, and refuses an
        // empty one, for which format_session() writes no line.
        if (f.events.empty() || f.events.back().kind != SessionEvent::Kind::Key || !f.events.back().text.empty() || t->empty())
          return fail("a command without its key");
        f.events.back().text = *t;
      }
    } else if (word == "magic-break") {
      if (tail != "on" && tail != "off") return fail("magic-break is on or off");
      f.machine.magic_break = tail == "on";
    } else if (word == "history") {
      if (!parse_u64(tail, f.machine.history)) return fail("a bad history size");
    } else if (word == "key" || word == "carried") {
      // Without exactly two words k stays empty, and the test below then fails before it reads
      // w[0].
      const std::optional<Key> k = w.size() == 2 ? parse_session_key_word(w[1]) : std::nullopt;
      if (!k || !parse_u64(w[0], icount)) return fail("a bad key line (\"" + std::string(word) + " COUNT KEY\")");
      f.events.push_back({word == "key" ? SessionEvent::Kind::Key : SessionEvent::Kind::Carried, icount, InputPlace::Tick, {*k}, {}});
    } else if (word == "input" || word == "break") {
      const std::optional<InputPlace> p = w.size() >= 2 ? parse_place(w[1]) : std::nullopt;
      // A break has exactly a count and a place; an input may have any number of keys after them,
      // or none.
      if (!p || !parse_u64(w[0], icount) || (word == "break" && w.size() != 2))
        return fail("a bad " + std::string(word) + " line (\"" + std::string(word) + (word == "input" ? " COUNT PLACE KEY...\")" : " COUNT PLACE\")"));
      SessionEvent e{word == "input" ? SessionEvent::Kind::Input : SessionEvent::Kind::Break, icount, *p, {}, {}};
      for (size_t i = 2; i < w.size(); ++i) {
        const auto k = parse_session_key_word(w[i]);
        if (!k) return fail("an unknown key '" + w[i] + "'");
        e.keys.push_back(*k);
      }
      f.events.push_back(std::move(e));
    } else if (word == "restart" && tail.empty()) {
      // The count and place are fillers: a restart's line carries neither.
      f.events.push_back({SessionEvent::Kind::Restart, 0, InputPlace::Tick, {}, {}});
    } else if (word == "end") {
      uint32_t r[10];
      bool ok = w.size() == 11 && parse_u64(w[0], f.end.icount);
      // Stops at the first bad word. Exactly 8 digits are required, so the value fits the 32-bit
      // register; r is used only if all ten were read.
      for (size_t i = 0; ok && i < 10; ++i) {
        uint64_t v = 0;
        ok = w[i + 1].size() == 8 && parse_u64(w[i + 1], v, 16);
        r[i] = static_cast<uint32_t>(v);
      }
      if (!ok) return fail("a bad end line (\"end COUNT\" and ten registers in hexadecimal)");
      f.end.regs = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]};
      ended = true;
    } else {
      return fail("unknown line \"" + std::string(line.substr(0, 40)) + "\"");
    }
  }
  // The faults below belong to the whole file, so fail() must not put a line number before them.
  number = 0;
  if (!image) return fail("corrupt: no image line");
  if (!ended) return fail("truncated: no end line");
  return f;
}

// ---------------------------------------------------------------------------
// The log

const SessionEvent* SessionLog::next_of(size_t pos, bool input) const {
  // pos is a copy, so looking does not use up the event. The pointer leads into the event list and
  // is void once an event is added to it.
  for (; pos < file_.events.size(); ++pos) {
    const SessionEvent& e = file_.events[pos];
    // A restart counts as an input, so callers that want a Break or Input must check the kind.
    if (is_input(e) == input) return &e;
  }
  return nullptr;
}

void SessionLog::advance(size_t& pos, bool input) {
  while (pos < file_.events.size() && is_input(file_.events[pos]) != input) ++pos;
  // Steps past the wanted event as well as the others before it: with key, input, key, taking the
  // input moves its position from 0 to 2. At the end of the list nothing changes.
  if (pos < file_.events.size()) ++pos;
}

std::string write_file_atomically(const std::string& path, const std::string& text) {
  // Beside the target, because rename() cannot move a file to another file system; the process
  // number keeps two processes from sharing one temporary file.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + temp + ": " + std::strerror(errno);
  size_t done = 0;
  int err = 0;
  // write() may take only part of the text, so it goes on from `done` until all is written.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it and the loop ends instead of
      // spinning.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  // Closed even after an error, to release the descriptor, but the first error is the one
  // reported.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return "cannot write " + path + ": " + std::strerror(err);
  }
  return {};
}

}  // namespace kmx
