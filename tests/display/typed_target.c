/* A target for the tests of a running program: it takes its terminal raw,
   says "ready", then writes every byte it reads as two hex digits, all on
   one line, until it reads 'x', when it ends with status 3. Until a byte
   comes it blocks in read(). */
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

int main(void) {
  struct termios t;
  if (tcgetattr(0, &t) == 0) {
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &t) != 0) return 1;
  }
  printf("ready\n");
  printf("typed:");
  fflush(stdout);
  for (;;) {
    unsigned char b[64];
    const ssize_t n = read(0, b, sizeof b);
    if (n <= 0) return 1;
    for (ssize_t i = 0; i < n; i++) {
      if (b[i] == 'x') {
        printf("\n");
        return 3;
      }
      printf(" %02X", b[i]);
    }
    fflush(stdout);
  }
}
