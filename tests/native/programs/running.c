/* Programs that run on their own, to be attached to while they run:
 *   counter FILE   writes 0, 1, 2, ... to FILE, one line every 10 ms
 *   threads FILE   the same, with a second thread that sleeps
 *   reader OUT     reads a line from its standard input and writes
 *                  "got LINE" to OUT, then ends */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void *sleeper(void *arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  pthread_t t;
  if (strcmp(argv[1], "threads") == 0 && pthread_create(&t, NULL, sleeper, NULL) != 0) return 1;
  if (strcmp(argv[1], "counter") == 0 || strcmp(argv[1], "threads") == 0) {
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) return 1;
    for (unsigned n = 0;; ++n) {
      char line[16];
      int len = snprintf(line, sizeof line, "%u\n", n);
      if (write(fd, line, (size_t)len) != len) return 1;
      struct timespec t = {0, 10 * 1000 * 1000};
      while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
    }
  }
  if (strcmp(argv[1], "reader") == 0) {
    char buf[64];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf - 1)) < 0 && errno == EINTR) {}
    if (n < 0) return 1;
    buf[n] = 0;
    FILE *out = fopen(argv[2], "w");
    if (!out) return 1;
    fprintf(out, "got %s", buf);
    return fclose(out) == 0 ? 0 : 1;
  }
  return 2;
}
