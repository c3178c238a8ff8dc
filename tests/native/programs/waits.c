/* Waits on its terminal that are not waits for input: each ends by itself
 * (a timeout) or by another descriptor (a timer), and none is taken for a
 * wait that only the user could end. Each lasts 300 ms, long enough for
 * the host to see it more than once. Ends with status 5. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static int timer(void) {
  int fd = timerfd_create(CLOCK_MONOTONIC, 0);
  struct itimerspec t = {{0, 0}, {0, 300 * 1000 * 1000}};
  if (fd < 0 || timerfd_settime(fd, 0, &t, NULL) != 0) _exit(1);
  return fd;
}

int main(void) {
  struct pollfd p = {0, POLLIN, 0};
  struct timespec ts = {0, 300 * 1000 * 1000};
  struct timeval tv = {0, 300 * 1000};
  fd_set in;
  FD_ZERO(&in);
  FD_SET(0, &in);
  if (poll(&p, 1, 300) != 0 || ppoll(&p, 1, &ts, NULL) != 0) return 1;
  if (select(1, &in, NULL, NULL, &tv) != 0) return 1;
  FD_SET(0, &in);
  if (pselect(1, &in, NULL, NULL, &ts, NULL) != 0) return 1;
  /* The terminal and a timer, with no timeout: the timer ends them. */
  int t = timer();
  struct pollfd two[2] = {{0, POLLIN, 0}, {t, POLLIN, 0}};
  if (poll(two, 2, -1) != 1 || two[1].revents == 0) return 1;
  close(t);
  t = timer();
  FD_ZERO(&in);
  FD_SET(0, &in);
  FD_SET(t, &in);
  if (select(t + 1, &in, NULL, NULL, NULL) != 1 || !FD_ISSET(t, &in)) return 1;
  return 5;
}
