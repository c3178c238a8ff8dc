/* A Multiboot kernel for the qemu machine, in freestanding C: it sets VGA
 * mode 13h by programming the card's registers itself (there is no BIOS
 * in protected mode), installs its own IDT, takes the timer interrupt from
 * the PIT (100 Hz) and keys from the keyboard controller, and draws an
 * animation: bars that move with the ticks, and a square that each key
 * moves on. The key Q triple-faults the machine (QEMU then ends). */
#include <stdint.h>

static inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

/* The standard register values of mode 13h (320 x 200, 256 colours). */
static const uint8_t kSeq[5] = {0x03, 0x01, 0x0F, 0x00, 0x0E};
static const uint8_t kCrtc[25] = {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x9C, 0x0E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF};
static const uint8_t kGc[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF};
static const uint8_t kAc[21] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x41, 0x00, 0x0F, 0x00, 0x00};

static void set_mode13h(void) {
  outb(0x3C2, 0x63);
  for (uint8_t i = 0; i < 5; ++i) {
    outb(0x3C4, i);
    outb(0x3C5, kSeq[i]);
  }
  outb(0x3D4, 0x11);  /* unlock CRTC registers 0-7 */
  outb(0x3D5, inb(0x3D5) & 0x7F);
  for (uint8_t i = 0; i < 25; ++i) {
    outb(0x3D4, i);
    outb(0x3D5, kCrtc[i]);
  }
  for (uint8_t i = 0; i < 9; ++i) {
    outb(0x3CE, i);
    outb(0x3CF, kGc[i]);
  }
  for (uint8_t i = 0; i < 21; ++i) {
    (void)inb(0x3DA);  /* the attribute controller's flip-flop to the index */
    outb(0x3C0, i);
    outb(0x3C0, kAc[i]);
  }
  (void)inb(0x3DA);
  outb(0x3C0, 0x20);  /* the screen on again */
  /* A palette: 64 greys, then 64 blues, reds and greens. */
  outb(0x3C8, 0);
  for (int i = 0; i < 256; ++i) {
    const uint8_t v = (uint8_t)(i & 63), k = (uint8_t)(i >> 6);
    outb(0x3C9, k == 2 ? v : k == 0 ? v : 0);
    outb(0x3C9, k == 3 ? v : k == 0 ? v : 0);
    outb(0x3C9, k == 1 ? v : k == 0 ? v : 0);
  }
}

struct gate {
  uint16_t off_lo, sel;
  uint8_t zero, type;
  uint16_t off_hi;
} __attribute__((packed));
static struct gate idt[256];
struct {
  uint16_t limit;
  uint32_t base;
} __attribute__((packed)) idtr;

extern void isr32(void), isr33(void), isr_other(void);

static void set_gate(int n, void (*f)(void)) {
  uint16_t cs;
  __asm__ volatile("mov %%cs, %0" : "=r"(cs));
  const uint32_t a = (uint32_t)f;
  idt[n] = (struct gate){(uint16_t)a, cs, 0, 0x8E, (uint16_t)(a >> 16)};
}

volatile uint32_t ticks;
volatile int square_x = 150, square_y = 90;
volatile uint8_t last_scan;

static void key(void) {
  {
    const uint8_t s = inb(0x60);
    last_scan = s;
    if (s == 0x10) {  /* Q: an empty IDT and a fault: a triple fault */
      idtr.limit = 0;
      __asm__ volatile("lidt idtr; int $3");
    }
    if (s == 0x4B && square_x > 0) square_x -= 4;  /* the arrows move the square */
    if (s == 0x4D && square_x < 300) square_x += 4;
    if (s == 0x48 && square_y > 0) square_y -= 4;
    if (s == 0x50 && square_y < 180) square_y += 4;
  }
}

void interrupt(uint32_t vector) {
  if (vector == 32) {
    ++ticks;
  } else {
    key();
  }
  outb(0x20, 0x20);
}

static void setup_interrupts(void) {
  /* The PICs: vectors 20h-2Fh, only the timer and the keyboard unmasked. */
  outb(0x20, 0x11); outb(0xA0, 0x11);
  outb(0x21, 0x20); outb(0xA1, 0x28);
  outb(0x21, 0x04); outb(0xA1, 0x02);
  outb(0x21, 0x01); outb(0xA1, 0x01);
  outb(0x21, 0xFC); outb(0xA1, 0xFF);
  for (int i = 0; i < 256; ++i) set_gate(i, isr_other);
  set_gate(32, isr32);
  set_gate(33, isr33);
  idtr.limit = sizeof idt - 1;
  idtr.base = (uint32_t)idt;
  __asm__ volatile("lidt idtr");
  /* The PIT: channel 0, 100 Hz. */
  const uint16_t divisor = 11932;
  outb(0x43, 0x36);
  outb(0x40, (uint8_t)divisor);
  outb(0x40, (uint8_t)(divisor >> 8));
  __asm__ volatile("sti");
}

static void draw(uint32_t t) {
  volatile uint8_t* const vga = (volatile uint8_t*)0xA0000;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) {
      uint8_t c = (uint8_t)(64 + (((x + (int)t) / 8 + y / 25) & 63));  /* moving blue bars */
      if (x >= square_x && x < square_x + 20 && y >= square_y && y < square_y + 20) c = 128 + 63;  /* the red square */
      vga[y * 320 + x] = c;
    }
}

void kmain(uint32_t magic, uint32_t info) {
  (void)magic;
  (void)info;
  set_mode13h();
  setup_interrupts();
  uint32_t drawn = ~0u;
  for (;;) {
    const uint32_t t = ticks;
    if (t != drawn) {
      draw(t);
      drawn = t;
    }
    __asm__ volatile("hlt");
    /* A key that came before the controllers were set up raised no
       interrupt that was kept: it waits in the controller. */
    __asm__ volatile("cli");
    if (inb(0x64) & 1) key();
    __asm__ volatile("sti");
  }
}
