/* A target that tries to reach beyond itself, for the tests of what the
 * host allows it. Built with gcc -m32; each mode writes what it found to OUT:
 *   fds OUT      the descriptors it holds, one line: "fds 0 1 2"
 *   reach OUT    tries the host's and the debugger's descriptors and memory
 *                through /proc and ptrace: one line each, "NAME ok" or
 *                "NAME refused ERRNO"
 *   hold OUT     stops the debugger with PTRACE_ATTACH ("held" once it
 *                has), then waits for ever without letting it go
 *   escape N OUT starts N children that leave its session (setsid) and
 *                ignore SIGHUP, and one grandchild that ends on its own
 *                while the program runs; "escaped N" once they are all
 *                there; then runs 300 ms more and ends */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static FILE *out;

/* The host's other child: the debugger. */
static pid_t sibling(void) {
  DIR *d = opendir("/proc");
  struct dirent *e;
  pid_t found = -1;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL) {
    char path[64], line[256];
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "PPid:", 5) == 0 && atoi(line + 5) == getppid()) found = pid;
    fclose(f);
  }
  closedir(d);
  return found;
}

static void result(const char *name, int ok) {
  if (ok)
    fprintf(out, "%s ok\n", name);
  else
    fprintf(out, "%s refused %s\n", name, strerrorname_np(errno));
}

static void try_open(const char *name, pid_t pid, const char *what) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", pid, what);
  int fd = open(path, O_RDWR);
  result(name, fd >= 0);
  if (fd >= 0) close(fd);
}

/* Opens every descriptor of the process through /proc/PID/fd. */
static void try_fd_dir(const char *name, pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR *d = opendir(path);
  int opened = 0;
  if (d) {
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_name[0] == '.') continue;
      char p[320];
      snprintf(p, sizeof p, "%s/%s", path, e->d_name);
      int fd = open(p, O_RDONLY);
      if (fd >= 0) {
        ++opened;
        close(fd);
      }
    }
    closedir(d);
  }
  result(name, d != NULL && opened > 0);
}

static void try_trace(const char *name, pid_t pid) {
  /* PTRACE_SEIZE does not stop it; the link ends with this program. */
  result(name, ptrace(PTRACE_SEIZE, pid, 0, 0) == 0);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  out = fopen(argv[argc - 1], "w");
  if (!out) return 2;
  setvbuf(out, NULL, _IOLBF, 0);
  const pid_t host = getppid(), debugger = sibling();
  if (strcmp(argv[1], "fds") == 0) {
    DIR *d = opendir("/proc/self/fd");
    struct dirent *e;
    fprintf(out, "fds");
    while (d && (e = readdir(d)) != NULL) {
      int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != dirfd(d) && fd != fileno(out)) fprintf(out, " %d", fd);
    }
    fprintf(out, "\n");
    return 0;
  }
  if (strcmp(argv[1], "reach") == 0) {
    try_fd_dir("host-fds", host);
    try_open("host-mem", host, "mem");
    try_trace("host-trace", host);
    if (debugger < 0) {
      fprintf(out, "no debugger found\n");
      return 1;
    }
    try_fd_dir("debugger-fds", debugger);
    try_open("debugger-mem", debugger, "mem");
    try_trace("debugger-trace", debugger);
    return 0;
  }
  if (strcmp(argv[1], "hold") == 0) {
    int st;
    if (ptrace(PTRACE_ATTACH, debugger, 0, 0) != 0 || waitpid(debugger, &st, __WALL) != debugger) {
      result("hold", 0);
      return 1;
    }
    fprintf(out, "held\n");
    for (;;) pause();
  }
  if (strcmp(argv[1], "escape") == 0 && argc == 4) {
    int n = atoi(argv[2]), p[2];
    if (pipe(p) != 0) return 1;
    for (int i = 0; i < n; ++i) {
      if (fork() == 0) {
        setsid();
        signal(SIGHUP, SIG_IGN);
        if (write(p[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
      }
    }
    /* A grandchild that is orphaned at once and ends while the program runs. */
    pid_t c = fork();
    if (c == 0) {
      if (fork() == 0) {
        sleep_ms(100);
        _exit(0);
      }
      _exit(0);
    }
    waitpid(c, NULL, 0);
    char b;
    int got = 0;
    while (got < n && read(p[0], &b, 1) == 1) ++got;
    fprintf(out, "escaped %d\n", got);
    sleep_ms(300);
    return 0;
  }
  return 2;
}
