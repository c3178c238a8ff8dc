// The machine: the virtual PC that the host and the debugger share.
//
// One memfd holds a header, the video state, real-mode memory (the first
// 1 MiB and the 64 KiB above it) and the video memory of an S3-like card.
// Both programs map it; every region starts on a page boundary so that the
// debugger can map any 64 KiB bank of video memory over the A0000h window.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kmx {

inline constexpr uint32_t kMachineMagic = 0x3158'4D4Bu;  // "KMX1"
// Raised whenever the two programs would read the machine or its messages
// differently (4: an INT 66h reply may carry the next key).
inline constexpr uint32_t kLayoutVersion = 4;

inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kHeaderOffset = 0;
inline constexpr size_t kVideoOffset = 0x1000;  // VideoState, two pages
inline constexpr size_t kRealOffset = 0x4000;   // real-mode memory
inline constexpr size_t kRealSize = 0x110000;   // 1 MiB + 64 KiB
inline constexpr size_t kVramOffset = kRealOffset + kRealSize;
inline constexpr size_t kVramSize = 0x200000;                      // 2 MiB
inline constexpr size_t kMailboxOffset = kVramOffset + kVramSize;  // the request, then the reply
inline constexpr size_t kMailboxSize = 0x2000;
inline constexpr size_t kMachineSize = kMailboxOffset + 2 * kMailboxSize;

inline constexpr uint32_t kTextBase = 0xB8000;    // colour text memory
inline constexpr uint32_t kWindowBase = 0xA0000;  // graphics window
inline constexpr uint32_t kWindowSize = 0x10000;
inline constexpr uint32_t kTextCols = 80;
inline constexpr uint32_t kTextRowsMax = 50;

// Presence signature of the host in the vector of interrupt 65h.
inline constexpr uint32_t kSignatureVector = 0x65;
inline constexpr uint16_t kSignatureSegment = 0x1234;
inline constexpr uint16_t kSignatureOffset = 0x5678;

// Video modes as the BIOS numbers them (VESA modes by their VBE number).
inline constexpr uint16_t kModeText = 0x03;
inline constexpr uint16_t kMode13h = 0x13;
inline constexpr uint16_t kModeVesa110h = 0x110;

// The INT 10h functions the debugger asks of the host (Op::Int10), by AX;
// AH=00h with the mode in AL sets a BIOS mode.
inline constexpr uint16_t kInt10LoadFont = 0x1110;     // BH bytes a glyph, CX glyphs from DX
inline constexpr uint16_t kInt10RomFont8x8 = 0x1112;   // the ROM's 8x8 font: 50 text rows
inline constexpr uint16_t kInt10VesaSetMode = 0x4F02;  // the VBE mode in BX

// The card's ports (Op::PortOut).
inline constexpr uint16_t kPortDacWriteIndex = 0x3C8;
inline constexpr uint16_t kPortDacData = 0x3C9;
inline constexpr uint16_t kPortCrtcIndex = 0x3D4;  // a word write: the index low, the data high
inline constexpr uint16_t kPortCrtcData = 0x3D5;

struct Header {
  uint32_t magic;
  uint32_t version;
  uint64_t total_size;
  uint64_t video_offset;
  uint64_t video_size;
  uint64_t real_offset;
  uint64_t real_size;
  uint64_t vram_offset;
  uint64_t vram_size;
  uint64_t mailbox_offset;
  uint64_t mailbox_size;
};

// Doorbells in the header page: each side bumps its counter once it has
// put a message in its mailbox, and says when it sleeps on the socket, so
// that the other side knows to wake it (machine/link.h).
inline constexpr size_t kDoorbellOffset = 0x800;

struct Doorbells {
  uint32_t host;             // replies posted by the host
  uint32_t debugger;         // requests posted by the debugger
  uint32_t host_asleep;      // the host sleeps on the socket for a request
  uint32_t debugger_asleep;  // the debugger sleeps on the socket for a reply
};

// A mailbox holds one message: its length, then its bytes.
struct Mailbox {
  uint32_t length;
  uint32_t reserved;
  uint8_t bytes[kMailboxSize - 8];
};
static_assert(sizeof(Mailbox) == kMailboxSize);

struct VideoState {
  uint16_t mode;         // BIOS or VESA mode number
  uint16_t cols;         // text columns (text modes)
  uint16_t rows;         // text rows (25 with the 8x16 font, 50 with 8x8)
  uint16_t char_height;  // scan lines of a character cell
  uint16_t width;        // graphics resolution in pixels (graphics modes)
  uint16_t height;
  uint16_t cursor_x;  // console cursor, 0-based, for displays that show it
  uint16_t cursor_y;
  uint8_t crtc_index;  // last index written to port 3D4h
  uint8_t dac_write_index;
  uint8_t dac_component;  // 0 red, 1 green, 2 blue of the entry being written
  uint8_t font_loaded;    // 1 once a user font replaced the ROM font
  uint32_t window_bank;   // 64 KiB bank of video memory shown at A0000h
  uint32_t generation;    // bumped by the host on every change of this state
  uint8_t crtc[256];      // CRT controller registers, S3 extensions included
  uint8_t dac[256][3];    // DAC palette, 6 bits a component
  uint8_t font[256 * 8];  // the 8x8 glyphs in use (bit 7 the leftmost pixel)
};

static_assert(sizeof(VideoState) <= 0x3000);
static_assert(kVramOffset % kPageSize == 0);
static_assert((kRealOffset + kWindowBase) % kPageSize == 0);

// The text rows in use: what the mode set says, or the 25 of a plain text
// mode when the state holds nothing sensible (a machine not yet set up).
inline unsigned text_rows(const VideoState& v) { return v.rows >= 1 && v.rows <= kTextRowsMax ? v.rows : 25; }

// Line distance in bytes of the graphics modes, from the offset register.
uint32_t line_distance(const VideoState& v);

// The bank of video memory that the A0000h window shows. Registers 31h and
// 35h only take writes once register 38h holds 48h, as on the real chip; the
// bank register counts once bit 0 of register 31h enables it.
uint32_t effective_bank(const VideoState& v);

// A 16-bit write to port 3D4h: index in the low byte, data in the high byte.
void crtc_write_word(VideoState& v, uint16_t word);
void crtc_write(VideoState& v, uint8_t index, uint8_t value);

// Port writes to the DAC (3C8h index, 3C9h data).
void dac_write(VideoState& v, uint16_t port, uint8_t value);

// The standard VGA palette after a mode set (16 EGA colours, 16 greys, the
// 216-colour-ish hue ramps) and the 16 text colours.
void reset_dac(VideoState& v);
uint32_t text_rgb(unsigned colour);  // 0xRRGGBB of text colour 0..15

// Checks a header read from a would-be machine.
bool header_valid(const Header& h, uint64_t file_size);
Header make_header();

}  // namespace kmx
