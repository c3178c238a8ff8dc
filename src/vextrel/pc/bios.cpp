// Software interrupts, ports and the keyboard, each one request to the host.
#include <cstring>

#include "pc/pc.h"
#include "pc/pc_internal.h"

namespace {

kmx::Request rq;
kmx::Reply rp;

// Key bytes that came in a reply ahead of the key reads that take them:
// an extended key's scan code after its zero, a key carried by an INT 66h
// reply. The next key reads take them in order, as from the BIOS queue.
unsigned char queued_keys[4];
int queued_count;

void queue_key_byte(unsigned char b) {
  if (queued_count < static_cast<int>(sizeof queued_keys)) queued_keys[queued_count++] = b;
}

void begin(kmx::Op op) {
  std::memset(&rq, 0, offsetof(kmx::Request, payload));
  rq.op = static_cast<uint32_t>(op);
}

}  // namespace

// INT 66h: the block travels as the debugger holds it and comes back as the
// host rewrote it.
void int66(kmx::Int66 ah, uint16_t bx, uint16_t cx, void* block) {
  begin(kmx::Op::Int66);
  rq.ax = uint32_t{static_cast<uint8_t>(ah)} << 8;
  rq.bx = bx;
  rq.cx = cx;
  rq.payload_size = kmx::kBlockSize;
  std::memcpy(rq.payload, block, kmx::kBlockSize);
  pc_request(rq, rp);
  std::memcpy(block, rp.payload, kmx::kBlockSize);
  const kmx::KeyBytes carried = kmx::carried_key(rp.next);
  for (int i = 0; i < carried.count; ++i) queue_key_byte(carried.bytes[i]);
}

void int10(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, const void* data, size_t size) {
  begin(kmx::Op::Int10);
  rq.ax = ax;
  rq.bx = bx;
  rq.cx = cx;
  rq.dx = dx;
  if (size > sizeof rq.payload) size = sizeof rq.payload;
  if (data != nullptr && size > 0) std::memcpy(rq.payload, data, size);
  rq.payload_size = static_cast<uint32_t>(data != nullptr ? size : 0);
  pc_request(rq, rp);
}

void set_video_mode(uint8_t mode) { int10(mode); }

void set_vesa_mode(uint16_t mode) { int10(kmx::kInt10VesaSetMode, mode); }

// INT 10h AX=1110h, BH bytes a glyph, BL font block 0, CX glyphs from DX.
void load_user_font(const unsigned char* font, int height, int count, int first) {
  int10(kmx::kInt10LoadFont, static_cast<uint16_t>(height << 8), static_cast<uint16_t>(count), static_cast<uint16_t>(first), font,
        static_cast<size_t>(height) * static_cast<size_t>(count));
}

// A port write the host must see; `width` is 1 or 2 bytes.
static void port_out(uint16_t port, uint16_t value, uint32_t width) {
  begin(kmx::Op::PortOut);
  rq.dx = port;
  rq.ax = value;
  rq.bx = width;
  pc_request(rq, rp);
}

void outpw(uint16_t port, uint16_t value) { port_out(port, value, 2); }

void outp(uint16_t port, uint8_t value) { port_out(port, value, 1); }

// The host answers a key read of an extended key with both of its bytes:
// the zero in `value` and the scan code in `next`, marked by kNextKeyByte.
// This read returns the zero and queues the scan code; the next read
// returns the queued byte without a request.
int bios_key_byte() {
  if (queued_count > 0) {
    const int b = queued_keys[0];
    std::memmove(queued_keys, queued_keys + 1, static_cast<size_t>(--queued_count));
    return b;
  }
  begin(kmx::Op::KeyRead);
  pc_request(rq, rp);
  if ((rp.next & kmx::kNextKeyByte) != 0) queue_key_byte(static_cast<unsigned char>(rp.next & 0xFF));
  return static_cast<int>(rp.value & 0xFF);
}
