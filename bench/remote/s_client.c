/* The least a remote-protocol client can do to step: send `s`, read the
 * stop reply, acknowledge it; N times. Prints the steps per second.
 * Usage: s_client HOST PORT N */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int fd;

static int read_reply(void) {
  char c;
  int in = 0;
  for (;;) {
    if (read(fd, &c, 1) != 1) return -1;
    if (!in) {
      in = c == '$';
      continue;
    }
    if (c == '#') {
      char cs[2];
      if (read(fd, cs, 1) != 1 || read(fd, cs + 1, 1) != 1) return -1;
      return write(fd, "+", 1) == 1 ? 0 : -1;
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) return 2;
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    perror("s_client: connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const long n = atol(argv[3]);
  if (write(fd, "$?#3f", 5) != 5 || read_reply() != 0) return 1;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < n; ++i)
    if (write(fd, "$s#73", 5) != 5 || read_reply() != 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("%.0f\n", (double)n / s);
  return 0;
}
