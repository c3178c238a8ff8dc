/* The least a remote-protocol client can do to step: send `s`, read the
 * stop reply, acknowledge it; N times. Prints the steps per second.
 *   s_client HOST PORT N            a stub listening on a loopback port
 *   s_client --pty N PROGRAM...     gdbserver started here on a raw
 *                                   pseudo-terminal (its serial line)
 *   s_client --pair N PROGRAM...    gdbserver started here on a socket pair
 *                                   (its standard input and output, "-")
 * The last two time the transport alone, as the host starts gdbserver. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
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

static int connect_tcp(const char* host, const char* port) {
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return -1;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, (struct sockaddr*)&sa, sizeof sa) != 0) {
    perror("s_client: connect");
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

/* gdbserver on `line` (a terminal's name, or "-" with `io` as its standard
 * input and output), its messages to /dev/null. */
static pid_t start_gdbserver(const char* line, int io, char** program) {
  int n = 0;
  while (program[n] != NULL) n++;
  char** argv = calloc((size_t)n + 4, sizeof *argv);
  if (argv == NULL) return -1;
  argv[0] = "gdbserver";
  argv[1] = "--once";
  argv[2] = (char*)line;
  for (int i = 0; i < n; i++) argv[3 + i] = program[i];
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    if (io >= 0 && (dup2(io, 0) < 0 || dup2(io, 1) < 0)) _exit(127);
    if (io < 0 && (dup2(null, 0) < 0 || dup2(null, 1) < 0)) _exit(127);
    if (dup2(null, 2) < 0) _exit(127);
    execvp("gdbserver", argv);
    _exit(127);
  }
  free(argv);
  return pid;
}

static int open_pty(char* name, size_t size) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, size) != 0) return -1;
  const int s = open(name, O_RDWR | O_NOCTTY);
  struct termios t;
  if (s < 0 || tcgetattr(s, &t) != 0) return -1;
  cfmakeraw(&t);
  if (tcsetattr(s, TCSANOW, &t) != 0) return -1;
  return m;  /* the slave stays open, so that the line does not hang up */
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  pid_t stub = -1;
  long n;
  if (strcmp(argv[1], "--pty") == 0) {
    char name[128];
    fd = open_pty(name, sizeof name);
    if (fd < 0) return perror("s_client: pty"), 1;
    stub = start_gdbserver(name, -1, argv + 3);
    n = atol(argv[2]);
  } else if (strcmp(argv[1], "--pair") == 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return perror("s_client: socketpair"), 1;
    stub = start_gdbserver("-", pair[1], argv + 3);
    close(pair[1]);
    fd = pair[0];
    n = atol(argv[2]);
  } else {
    fd = connect_tcp(argv[1], argv[2]);
    if (fd < 0) return 1;
    n = atol(argv[3]);
  }
  if (write(fd, "$?#3f", 5) != 5 || read_reply() != 0) return 1;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < n; ++i)
    if (write(fd, "$s#73", 5) != 5 || read_reply() != 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("%.0f\n", (double)n / s);
  if (stub > 0) {
    kill(stub, SIGKILL);
    waitpid(stub, NULL, 0);
  }
  return 0;
}
