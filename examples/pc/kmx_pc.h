/* The interface of the kormalix PC to its targets: freestanding 32-bit C
 * (gcc -m32 -ffreestanding -nostdlib), no library needed.
 *
 * The target runs at ring 0 in flat protected mode (code selector 08h, data
 * 10h, base 0, limit 4 GiB) with paging on and an identity map: memory the
 * target does not own is absent, and touching it raises a page fault.
 * crt0.S calls  int kmx_main(const unsigned char *data, unsigned size)  with
 * the data file of --data (ESI and ECX at entry; 0 and 0 without one) and
 * ends the program with its result as the status. */
#ifndef KMX_PC_H
#define KMX_PC_H

/* INT 21h AH=4Ch: ends the target with status AL. */
static inline __attribute__((noreturn)) void kmx_exit(int status) {
  __asm__ volatile("int $0x21" : : "a"(0x4C00 | (status & 0xFF)) : "memory");
  __builtin_unreachable();
}

/* INT 21h AH=48h: EBX bytes from the heap (rounded up to 16); the address in
 * EAX, or carry set (and EBX the bytes left) when they do not fit. */
static inline void *kmx_alloc(unsigned bytes) {
  unsigned eax = 0x4800;
  unsigned char failed;
  __asm__ volatile("int $0x21\n\tsetc %1" : "+a"(eax), "=q"(failed), "+b"(bytes) : : "cc", "memory");
  return failed ? 0 : (void *)eax;
}

/* INT 21h AH=25h: EDX becomes the handler of interrupt AL. 08h is the timer
 * (line 0, 18.2 ticks a second of typical code), 09h the keyboard (line 1).
 * Handlers are entered with IF clear, end with IRET and acknowledge the line
 * with OUT 20h, 20h. */
static inline void kmx_set_handler(int vector, void (*handler)(void)) {
  __asm__ volatile("int $0x21" : : "a"(0x2500 | (vector & 0xFF)), "d"(handler) : "cc", "memory");
}

/* INT 10h AX=0013h: 320 x 200 in 256 colours; returns the frame buffer
 * (EDI, A0000h), one byte a pixel. The palette is the VGA's: ports 3C8h
 * (index) and 3C9h (red, green, blue, 6 bits each). */
static inline volatile unsigned char *kmx_mode13h(void) {
  volatile unsigned char *fb;
  __asm__ volatile("int $0x10" : "=D"(fb) : "a"(0x0013) : "memory");
  return fb;
}

/* INT 10h AX=4F02h BX=0110h: 320 x 200 with 16 bits a pixel (5:5:5, bit 15
 * unused); returns the frame buffer (EDI), 128 000 bytes in rows of 640. */
static inline volatile unsigned short *kmx_hicolour(void) {
  volatile unsigned short *fb;
  unsigned ax = 0x4F02;
  __asm__ volatile("int $0x10" : "=D"(fb), "+a"(ax) : "b"(0x0110) : "memory");
  return (ax & 0xFFFF) == 0x004F ? fb : 0;
}

static inline void kmx_outb(unsigned short port, unsigned char value) {
  __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
static inline unsigned char kmx_inb(unsigned short port) {
  unsigned char v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

static inline void kmx_set_colour(unsigned char index, unsigned char r, unsigned char g, unsigned char b) {
  kmx_outb(0x3C8, index);
  kmx_outb(0x3C9, r & 63);
  kmx_outb(0x3C9, g & 63);
  kmx_outb(0x3C9, b & 63);
}

/* INT 16h AH=01h: the next key (scan code * 256 + character) without taking
 * it, or -1 when none is waiting. */
static inline int kmx_key_waiting(void) {
  unsigned ax = 0x0100;
  unsigned char none;
  __asm__ volatile("int $0x16\n\tsetz %1" : "+a"(ax), "=q"(none) : : "cc");
  return none ? -1 : (int)(ax & 0xFFFF);
}

/* INT 16h AH=00h: waits for a key and takes it. */
static inline unsigned kmx_read_key(void) {
  unsigned ax = 0x0000;
  __asm__ volatile("int $0x16" : "+a"(ax) : : "cc");
  return ax & 0xFFFF;
}

/* Port 60h: the scan code of the last key (for a keyboard handler). */
static inline unsigned char kmx_scan_code(void) { return kmx_inb(0x60); }

static inline void kmx_eoi(void) { kmx_outb(0x20, 0x20); }
static inline void kmx_sti(void) { __asm__ volatile("sti" ::: "memory"); }
static inline void kmx_cli(void) { __asm__ volatile("cli" ::: "memory"); }
/* Sleeps until the next interrupt. */
static inline void kmx_wait(void) { __asm__ volatile("sti\n\thlt" ::: "memory"); }

#endif
