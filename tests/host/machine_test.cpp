// The machine's own logic: message checks, the card's locks and banks, the
// video BIOS, keys.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "kormalix/displays/headless/headless.h"
#include "kormalix/keys.h"
#include "kormalix/machine_memory.h"
#include "kormalix/screen/screen.h"
#include "kormalix/video_bios.h"
#include "machine/machine.h"
#include "machine/protocol.h"
#include "machine/scan_codes.h"

namespace {

// Valid as it stands, so a case that changes one thing is refused for that thing alone.
kmx::Request good_request() {
  kmx::Request r{};
  r.magic = kmx::kRequestMagic;
  r.op = static_cast<uint32_t>(kmx::Op::Int66);
  r.payload_size = kmx::kBlockSize;
  return r;
}

// Each case spoils a good request; the size received is the request's own
// (its fields and its payload) unless the case says otherwise.
TEST(Protocol, RequestChecks) {
  constexpr size_t kOwn = ~size_t{0};
  struct Case {
    const char* name;
    void (*spoil)(kmx::Request&, size_t&);
    const char* why;  // nullptr: valid
  } cases[] = {
      {"good", [](kmx::Request&, size_t&) {}, nullptr},
      {"truncated", [](kmx::Request& r, size_t& n) { n = kmx::message_size(r) - 1; }, "request of the wrong size"},
      {"a byte too many", [](kmx::Request& r, size_t& n) { n = kmx::message_size(r) + 1; }, "request of the wrong size"},
      {"the whole buffer", [](kmx::Request&, size_t& n) { n = sizeof(kmx::Request); }, "request of the wrong size"},
      {"fields only", [](kmx::Request&, size_t& n) { n = kmx::kRequestFields; }, "request of the wrong size"},
      {"a byte short of its fields", [](kmx::Request&, size_t& n) { n = kmx::kRequestFields - 1; }, "request shorter than its fields"},
      {"empty", [](kmx::Request&, size_t& n) { n = 0; }, "request shorter than its fields"},
      {"magic", [](kmx::Request& r, size_t&) { r.magic ^= 1; }, "request without the protocol's mark"},
      {"op zero", [](kmx::Request& r, size_t&) { r.op = 0; }, "unknown request"},
      {"op beyond", [](kmx::Request& r, size_t&) { r.op = 5; }, "unknown request"},
      {"int66 short block", [](kmx::Request& r, size_t&) { r.payload_size = kmx::kBlockSize - 1; },
       "INT 66h request without the whole state block"},
      {"payload beyond buffer", [](kmx::Request& r, size_t&) { r.op = 2; r.payload_size = kmx::kMaxPayload + 1; },
       "request payload too large"},
      {"font of 2048 bytes", [](kmx::Request& r, size_t&) { r.op = 2; r.payload_size = 2048; }, nullptr},
      {"key read with payload", [](kmx::Request& r, size_t&) { r.op = 4; r.payload_size = 1; }, "request payload too large"},
      {"key read", [](kmx::Request& r, size_t&) { r.op = 4; r.payload_size = 0; }, nullptr},
      {"port write", [](kmx::Request& r, size_t&) { r.op = 3; r.payload_size = 0; }, nullptr},
  };
  for (const auto& c : cases) {
    kmx::Request r = good_request();
    size_t n = kOwn;
    c.spoil(r, n);
    if (n == kOwn) n = kmx::message_size(r);
    const char* why = nullptr;
    EXPECT_EQ(kmx::request_valid(r, n, &why), c.why == nullptr) << c.name;
    EXPECT_STREQ(why, c.why) << c.name;
  }
}

// A reply is judged against the request it answers: op 4 is a known operation, but not the one
// sent, and a nonzero status is a refusal even when the rest is in order.
TEST(Protocol, ReplyChecks) {
  kmx::Request sent = good_request();
  struct Case {
    const char* name;
    void (*spoil)(kmx::Reply&, size_t&);
    bool valid;
  } cases[] = {
      {"good", [](kmx::Reply&, size_t&) {}, true},
      {"truncated", [](kmx::Reply& r, size_t& n) { n = kmx::message_size(r) - 1; }, false},
      {"a byte too many", [](kmx::Reply& r, size_t& n) { n = kmx::message_size(r) + 1; }, false},
      {"fields only", [](kmx::Reply&, size_t& n) { n = kmx::kReplyFields; }, false},
      {"another op", [](kmx::Reply& r, size_t&) { r.op = 4; }, false},
      {"refused", [](kmx::Reply& r, size_t&) { r.status = 1; }, false},
      {"short block", [](kmx::Reply& r, size_t&) { r.payload_size = kmx::kBlockSize - 1; }, false},
  };
  for (const auto& c : cases) {
    kmx::Reply r{};
    r.magic = kmx::kReplyMagic;
    r.op = sent.op;
    r.payload_size = kmx::kBlockSize;
    size_t n = ~size_t{0};
    c.spoil(r, n);
    // As with requests, the size is worked out after the spoiling unless the case set one.
    if (n == ~size_t{0}) n = kmx::message_size(r);
    const char* why = nullptr;
    EXPECT_EQ(kmx::reply_valid(r, n, sent, &why), c.valid) << c.name;
  }
}

TEST(Card, BankRegistersNeedTheUnlockAndBit0OfRegister31h) {
  kmx::VideoState v{};
  // In a word write the low byte is the register and the high byte its value: 0x0931 puts 09h into
  // register 31h, and 0x0135 puts 1 into register 35h. Both come before the unlock and must be
  // lost.
  kmx::crtc_write_word(v, 0x0931);
  kmx::crtc_write_word(v, 0x0135);
  EXPECT_EQ(kmx::effective_bank(v), 0u) << "locked registers took the bank";
  kmx::crtc_write_word(v, 0xA539);
  kmx::crtc_write_word(v, 0x4838);
  // Only the bank is sent again, not register 31h. A bank of 0 after this shows that the early
  // write to 31h was refused as well.
  kmx::crtc_write_word(v, 0x0135);
  EXPECT_EQ(kmx::effective_bank(v), 0u) << "the bank counted without bit 0 of register 31h";
  // Register 35h is not written again: the bank it already holds takes effect once bit 0 of 31h is
  // set.
  kmx::crtc_write_word(v, 0x0931);
  EXPECT_EQ(kmx::effective_bank(v), 1u);
  EXPECT_EQ(v.window_bank, 1u);
  kmx::crtc_write_word(v, 0x0038);  // locks again: the bank stays, writes are refused
  kmx::crtc_write_word(v, 0x0035);
  EXPECT_EQ(kmx::effective_bank(v), 1u);
  // Register 13h counts in units of 8: 50h is 80, and 80 * 8 = 640. The write is taken although
  // register 38h has just been locked.
  kmx::crtc_write_word(v, 0x5013);
  EXPECT_EQ(kmx::line_distance(v), 640u);
}

TEST(Card, DacTakesThreeComponentsAnEntryAndAutoIncrements) {
  kmx::VideoState v{};
  kmx::dac_write(v, 0x3C8, 254);
  // Six components fill two entries: 1, 2, 3 go to entry 254, then the index moves on and 0xFF, 5,
  // 6 go to entry 255. Of 0xFF the low six bits stay, 0x3F.
  for (uint8_t c : {1, 2, 3, 0xFF, 5, 6}) kmx::dac_write(v, 0x3C9, c);
  EXPECT_EQ(v.dac[254][0], 1);
  EXPECT_EQ(v.dac[254][2], 3);
  EXPECT_EQ(v.dac[255][0], 0x3F) << "components are 6 bits";
  EXPECT_EQ(v.dac[255][2], 6);
}

TEST(VideoBios, ModesAndFonts) {
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  EXPECT_EQ(m.video().mode, 3);
  EXPECT_EQ(m.video().rows, 25);
  // The four numbers are AX, BX, CX and DX of the BIOS call. 1112h loads the ROM's 8x8 font, and
  // 400 lines of 8-line characters make 50 rows.
  kmx::video_bios(m, {0x1112, 0, 0, 0}, {});
  EXPECT_EQ(m.video().rows, 50);
  std::vector<uint8_t> font(2048, 0);
  font['A' * 8] = 0xFF;
  // BH = 8 is the bytes a glyph, CX the number of glyphs and DX the first one. Only 'A' has a bit
  // set, so 'B' must read as blank afterwards.
  kmx::video_bios(m, {0x1110, 0x0800, 256, 0}, font);
  EXPECT_EQ(m.video().font['A' * 8], 0xFF);
  EXPECT_TRUE(m.glyph_blank('B'));
  // A font load that claims more glyphs than it carries stops at the data.
  kmx::video_bios(m, {0x1110, 0x0800, 256, 250}, std::vector<uint8_t>(8 * 6, 0x55));
  // The data holds 6 glyphs from number 250 on, so it ends exactly with glyph 255, the last of the
  // font.
  EXPECT_EQ(m.video().font[255 * 8], 0x55);
  kmx::video_bios(m, {0x0013, 0, 0, 0}, {});
  EXPECT_EQ(m.video().mode, 0x13);
  const kmx::Picture p13 = kmx::render(m);
  EXPECT_EQ(p13.width, 320u);
  // Brings the bank to 1 first; otherwise the check after the mode set would pass without any
  // reset.
  kmx::crtc_write_word(m.video(), 0xA539);
  kmx::crtc_write_word(m.video(), 0x4838);
  kmx::crtc_write_word(m.video(), 0x0931);
  kmx::crtc_write_word(m.video(), 0x0135);
  kmx::video_bios(m, {0x4F02, 0x0110, 0, 0}, {});
  EXPECT_EQ(m.video().mode, 0x110);
  EXPECT_EQ(m.video().window_bank, 0u) << "a mode set resets the bank";
  kmx::video_bios(m, {0x0042, 0, 0, 0}, {});  // a mode the card lacks: nothing changes
  EXPECT_EQ(m.video().mode, 0x110);
}

// Text cells shown over the hi-colour picture of a view: the displays get
// the 80 x 25 text mode with the ROM font, while the picture's video memory
// and the CRTC (its unlocks, bank and line distance) stay for the snapshot
// that reads them; the debugger's next mode set resets all of it.
TEST(VideoBios, TextCellsOverAPicture) {
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  std::vector<uint8_t> font(2048, 0);
  font['A' * 8] = 0x81;  // the debugger's font: 8 x 8, 50 rows
  kmx::video_bios(m, {0x1110, 0x0800, 256, 0}, font);
  kmx::video_bios(m, {0x4F02, 0x0110, 0, 0}, {});
  // Unlocks the registers and sets a line distance of 50h * 8 = 640, the state that must outlive
  // the text cells.
  for (uint16_t w : {0xA539, 0x4838, 0x5013}) kmx::port_write(m, 0x3D4, w, 2);
  // An offset past the first 64 KiB, so outside the first bank of the video memory.
  m.vram()[0x10000] = 0x5A;
  const uint32_t before = m.video().generation;
  kmx::show_text_cells(m);
  // A reference, not a copy: the later checks read the state as the port writes and the last mode
  // set leave it. That is also why the old generation was saved beforehand.
  const kmx::VideoState& v = m.video();
  EXPECT_EQ(v.mode, 3);
  EXPECT_EQ(v.rows, 25);
  EXPECT_EQ(v.char_height, 16);
  EXPECT_NE(v.font['A' * 8], 0x81) << "the debugger's font, not the ROM's";
  EXPECT_NE(v.generation, before);
  EXPECT_EQ(m.vram()[0x10000], 0x5A);
  EXPECT_EQ(kmx::line_distance(v), 640u);
  // No unlock is sent again, so the bank can reach 1 only if the earlier one still holds.
  kmx::port_write(m, 0x3D4, 0x0931, 2);
  kmx::port_write(m, 0x3D4, 0x0135, 2);
  EXPECT_EQ(v.window_bank, 1u) << "the unlock of the picture's mode was lost";
  m.set_text(0, 0, 'A', 0x1F);
  const kmx::Picture p = kmx::render(m);
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(p.height, 400u);
  kmx::video_bios(m, {0x0003, 0, 0, 0}, {});
  EXPECT_EQ(v.window_bank, 0u);
  // The mode set puts the distance back to 28h units, 40 * 8 = 320, from the 640 set above.
  EXPECT_EQ(kmx::line_distance(v), 0x28u * 8);
}

TEST(VideoBios, DumpShowsBlankGlyphsAsSpaces) {
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  kmx::video_bios(m, {0x1110, 0x0800, 256, 0}, std::vector<uint8_t>(2048, 0));
  m.set_text(0, 0, 'A', 0x70);
  const std::string d = kmx::text_dump(m);
  EXPECT_EQ(d.substr(0, 2), "  ");
  // The dump gives the characters first, then an empty line, then the attributes in hex, so the
  // first cell's 70h must follow the empty line directly.
  EXPECT_EQ(d.find("70"), d.find("\n\n") + 2);
}

// Bit 7 of a text attribute is blink, not a bright background: 9Fh draws
// bright white on blue.
TEST(VideoBios, BlinkBitIsNoBackgroundColour) {
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  std::vector<uint8_t> font(2048, 0);
  // F0h sets the left four pixels of each row, so pixel 0 shows the foreground and pixel 7 the
  // background.
  for (int row = 0; row < 8; ++row) font['A' * 8 + row] = 0xF0;  // left half set
  kmx::video_bios(m, {0x1110, 0x0800, 256, 0}, font);
  m.set_text(0, 0, 'A', 0x9F);
  const kmx::Picture p = kmx::render(m);
  ASSERT_GE(p.width, 8u);
  EXPECT_EQ(p.pixels[0], 0xFFFFFFu);
  EXPECT_EQ(p.pixels[7], 0x0000AAu);
}

// Keys without a character have ascii 0 and are told apart by the scan code alone. Ctrl+C gives
// character 3 but keeps the scan code of C, while Ctrl+F4 and Alt+F10 have scan codes of their
// own.
TEST(Keys, NamesAndCharacters) {
  struct Case {
    const char* name;
    uint8_t ascii, scan;
  } cases[] = {{"F1", 0, 0x3B}, {"F10", 0, 0x44}, {"PgDn", 0, 0x51}, {"Enter", 13, 0x1C}, {"Esc", 27, 1},
               {"a", 'a', 0x1E}, {"Q", 'Q', 0x10}, {"1", '1', 2}, {"Ctrl+C", 3, 0x2E}, {"Alt+F10", 0, 0x71},
               {"Ctrl+F4", 0, 0x61}};
  for (const auto& c : cases) {
    const auto k = kmx::key_by_name(c.name);
    ASSERT_TRUE(k.has_value()) << c.name;
    EXPECT_EQ(k->ascii, c.ascii) << c.name;
    EXPECT_EQ(k->scan, c.scan) << c.name;
  }
  // Modifier names are case-sensitive, and a word of several characters must be a key name: "ab"
  // is not read as two keys.
  for (const char* bad : {"F11", "ctrl+c", "", "ab", "\x7f"}) EXPECT_FALSE(kmx::key_by_name(bad)) << bad;
}

TEST(KeyScript, WordsAndErrors) {
  // Spaces at either end make no items. The `>` is taken off and the rest read as a key name,
  // which gives a RunKey item.
  const auto items = kmx::parse_key_script("  F7 dump:/tmp/a.txt >Ctrl+C png:b.png q ");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].kind, kmx::ScriptItem::Kind::Dump);
  EXPECT_EQ(items[1].path, "/tmp/a.txt");
  EXPECT_EQ(items[2].kind, kmx::ScriptItem::Kind::RunKey);
  EXPECT_TRUE(kmx::is_break(items[2].key));
  // One bad word refuses the whole script, even after a good one; a dump without a path is bad
  // too.
  EXPECT_THROW(kmx::parse_key_script("F7 Hyper"), std::invalid_argument);
  EXPECT_THROW(kmx::parse_key_script(">Nothing"), std::invalid_argument);
  EXPECT_THROW(kmx::parse_key_script("dump:"), std::invalid_argument);
}

}  // namespace

namespace {

// A key carried in an INT 66h reply comes back as the same bytes; a reply
// that carries none gives none, whatever else its `next` holds.
TEST(Protocol, ACarriedKeyKeepsItsBytes) {
  const kmx::KeyBytes keys[] = {{1, {'q', 0}}, {2, {0, 0x41}}, {2, {0, 0xFF}}, {1, {0xFF, 0}}};
  for (const kmx::KeyBytes& k : keys) {
    EXPECT_NE(kmx::carry_key(k), 0u);
    EXPECT_EQ(kmx::carried_key(kmx::carry_key(k)), k) << int{k.count} << " " << int{k.bytes[0]} << " " << int{k.bytes[1]};
  }
  EXPECT_EQ(kmx::carry_key({}), 0u);
  EXPECT_EQ(kmx::carried_key(0).count, 0);
  EXPECT_EQ(kmx::carried_key(kmx::kNextKeyByte | 0x41).count, 0);  // a key read's second byte is no carried key
}

}  // namespace

namespace {

// Only a key of the script that is next, and that the caller wants, is
// taken without a wait: a command, a capture or a key for a running target
// stays for the wait that it belongs to.
TEST(HeadlessKeys, AWaitingKeyIsTakenOnlyWhenItIsNextAndWanted) {
  const auto display = kmx::make_headless_display("F7 x :si F8 >F9");
  const kmx::MachineMemory m;
  const auto any = [](const kmx::Key&) { return true; };
  const auto f_keys = [](const kmx::Key& k) { return k.ascii == 0; };
  EXPECT_EQ(display->take_waiting_key(f_keys), kmx::extended_key(kmx::scan::F7));
  EXPECT_EQ(display->take_waiting_key(f_keys), std::nullopt);  // 'x' is not wanted
  EXPECT_EQ(display->wait_key(m, -1), kmx::key_for_char('x'));
  EXPECT_EQ(display->take_waiting_key(any), std::nullopt);  // a command is no key
  EXPECT_EQ(display->wait_key(m, -1), kmx::key_for_char(':'));
  EXPECT_EQ(display->scripted_command(), "si");
  EXPECT_EQ(display->take_waiting_key(any), kmx::extended_key(kmx::scan::F8));
  EXPECT_EQ(display->take_waiting_key(any), std::nullopt);  // a key for a running target
  EXPECT_FALSE(display->closed());
}

}  // namespace
