/* A target for the native backend's tests, built with gcc -m32: each mode
   does one thing that the host must see as the kernel reports it.
     read          reads a line from its terminal in one INT 80h (the
                   instruction after it is at read_done), prints "read N"
     handler SIG   installs a handler for SIG (a number) and sends it to
                   itself; the handler prints "handler SIG"; exits with 5
                   when the handler ran, else 0
     sigtrap       the same for SIGTRAP sent with kill()
     icebp         installs a SIGTRAP handler and executes ICEBP (F1) at
                   icebp_at; exits with 5 when the handler ran
     icebp-twice   the same, then a second ICEBP at icebp_again; exits
                   with 5 when the handler ran for both
     cpus N        restricts itself to processor N, stops (SIGUSR2), then asks
                   sched_getcpu() 100 times (the host may trace it meanwhile)
                   and prints how often it was elsewhere and whether its
                   mask is still its own
     protnone      maps a page of 5Ah bytes at 30000000h, takes every access
                   away from it and stops (SIGUSR2, ignored)
     thread-exec   a second thread executes this program again as
                   "spin", while the first waits for it
     timer         a SIGALRM every millisecond, counted by a handler, while
                   it stops (SIGUSR2, ignored), then loops on PUSHF/POPF (9Dh,
                   a byte that may raise a trap) until 20 came; prints
                   "ticks N" (N of them by then)
     thread-on     starts a thread that sends itself SIGUSR1 (handled:
                   "handler 10"), prints "thread" and ends, goes on with its
                   own work (system calls) while it runs, joins it and
                   prints "main done"
     spin          runs for ever */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

/* A number as the text of an instruction's operand. */
#define TEXT(n) #n
#define NUMBER_TEXT(n) TEXT(n)

__asm__(".text\n"
        ".globl line_read\n"
        ".type line_read,@function\n"
        "line_read:\n"
        "  push %ebx\n"
        "  mov $" NUMBER_TEXT(SYS_read) ",%eax\n"
        "  xor %ebx,%ebx\n"
        "  mov 8(%esp),%ecx\n"
        "  mov 12(%esp),%edx\n"
        "  int $0x80\n"
        ".globl read_done\n"
        "read_done:\n"
        "  call keep\n"
        "  pop %ebx\n"
        "  ret\n"
        ".type keep,@function\n"
        "keep:\n"
        "  ret\n");
int line_read(char *buf, int len);

static volatile sig_atomic_t ran;

/* A stop for the host: SIGUSR2, which the program ignores, so that the
   request that delivers it goes on. */
static void stop_here(void) {
  signal(SIGUSR2, SIG_IGN);
  kill(getpid(), SIGUSR2);
}

void on_signal(int sig) {
  char text[32];
  const int n = snprintf(text, sizeof text, "handler %d\n", sig);
  if (write(1, text, (size_t)n) != n) _exit(9);
  ran++;
}

static volatile sig_atomic_t ticks;
static void on_tick(int sig) {
  (void)sig;
  ticks++;
}

static int handled(int sig, int how, int times) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  if (sigaction(sig, &sa, NULL) != 0) return 1;
  if (how == 0) {
    kill(getpid(), sig);
  } else {
    __asm__ volatile(".globl icebp_at\nicebp_at: .byte 0xf1\n");
    if (times > 1) __asm__ volatile(".globl icebp_again\nicebp_again: .byte 0xf1\n");
  }
  const int code = ran == times ? 5 : 0;
  printf("exit %d\n", code);
  return code;
}

static void *say_thread(void *unused) {
  (void)unused;
  pthread_kill(pthread_self(), SIGUSR1);
  if (write(1, "thread\n", 7) != 7) _exit(9);
  return NULL;
}

static void *exec_again(void *self) {
  char *const argv[] = {self, "spin", NULL};
  execv("/proc/self/exe", argv);
  return NULL;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "read") == 0) {
    char b[32];
    const int r = line_read(b, sizeof b - 1);
    printf("read %d\n", r);
    return 0;
  }
  if (strcmp(mode, "handler") == 0 && argc > 2) return handled(atoi(argv[2]), 0, 1);
  if (strcmp(mode, "sigtrap") == 0) return handled(SIGTRAP, 0, 1);
  if (strcmp(mode, "icebp") == 0) return handled(SIGTRAP, 1, 1);
  if (strcmp(mode, "icebp-twice") == 0) return handled(SIGTRAP, 1, 2);
  if (strcmp(mode, "cpus") == 0 && argc > 2) {
    const int want = atoi(argv[2]);
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(want, &s);
    if (sched_setaffinity(0, sizeof s, &s) != 0) return 1;
    int elsewhere = sched_getcpu() != want; /* also binds it: no loader's code left to trace */
    stop_here();
    for (int i = 0; i < 100; i++) elsewhere += sched_getcpu() != want;
    cpu_set_t now;
    if (sched_getaffinity(0, sizeof now, &now) != 0) return 1;
    printf("cpu %d: %d times elsewhere, mask %s\n", want, elsewhere, CPU_EQUAL(&s, &now) ? "kept" : "changed");
    return 0;
  }
  if (strcmp(mode, "protnone") == 0) {
    unsigned char *p = mmap((void *)0x30000000, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) return 1;
    memset(p, 0x5A, 4096);
    if (mprotect(p, 4096, PROT_NONE) != 0) return 1;
    stop_here();
    return 0;
  }
  if (strcmp(mode, "thread-exec") == 0) {
    pthread_t t;
    if (pthread_create(&t, NULL, exec_again, argv[0]) != 0) return 1;
    pthread_join(t, NULL);
    return 1;
  }
  if (strcmp(mode, "thread-on") == 0) {
    signal(SIGUSR1, on_signal);
    pthread_t t;
    if (pthread_create(&t, NULL, say_thread, NULL) != 0) return 1;
    for (int i = 0; i < 2000; i++) getppid();
    if (pthread_join(t, NULL) != 0) return 1;
    printf("main done\n");
    return 0;
  }
  if (strcmp(mode, "timer") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_tick;
    if (sigaction(SIGALRM, &sa, NULL) != 0) return 1;
    const struct itimerval every = {{0, 1000}, {0, 1000}};
    if (setitimer(ITIMER_REAL, &every, NULL) != 0) return 1;
    stop_here();
    while (ticks < 20) __asm__ volatile("pushf\n popf\n pushf\n popf\n");
    printf("ticks %d\n", (int)ticks);
    return 0;
  }
  if (strcmp(mode, "spin") == 0)
    for (;;) {
    }
  return 2;
}
