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
     watch         stores 1, 2, 3 in `watched` (the first store at
                   first_store, the instruction after it at
                   after_first_store), then reads it back once (at
                   read_back) and prints "watched 3"
     threads       two threads run `worker`, each storing in `watched`
                   and printing "worker N", joined by the first, which
                   prints "threads done"
     fork, vfork   the child (at child_work) prints "child 42" and exits
                   with 42; the parent (back from the call at
                   after_fork) waits for it, prints "parent saw 42" and
                   exits with the child's status (100 + the signal that
                   killed it, if one did)
     segv-read     reads address 0 (at bad_read; the next instruction
                   at after_bad_read), prints "survived" and exits 0
     segv-write    writes address 0
     thread-segv   a second thread writes address 0 (write_zero) while the
                   first waits for it
     abort         calls abort()
     term          a child of its own sends it SIGTERM
     exit N        exits with N
     kill9         sends itself SIGKILL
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
#include <sys/wait.h>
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

volatile int watched;
int other_word;

__asm__(".text\n"
        ".globl store_three\n"
        ".type store_three,@function\n"
        "store_three:\n"
        ".globl first_store\n"
        "first_store:\n"
        "  movl $1, watched\n"
        ".globl after_first_store\n"
        "after_first_store:\n"
        "  movl $2, watched\n"
        "  movl $3, watched\n"
        ".globl read_back\n"
        "read_back:\n"
        "  movl watched, %eax\n"
        "  ret\n"
        ".globl read_zero\n"
        ".type read_zero,@function\n"
        "read_zero:\n"
        "  xor %ecx, %ecx\n"
        ".globl bad_read\n"
        "bad_read:\n"
        "  movl (%ecx), %eax\n"
        ".globl after_bad_read\n"
        "after_bad_read:\n"
        "  ret\n"
        ".globl write_zero\n"
        ".type write_zero,@function\n"
        "write_zero:\n"
        "  xor %ecx, %ecx\n"
        "  movl %eax, (%ecx)\n"
        "  ret\n"
        ".globl call_fork\n"
        ".type call_fork,@function\n"
        "call_fork:\n"
        "  call fork\n"
        ".globl after_fork\n"
        "after_fork:\n"
        "  ret\n");
int store_three(void);
int read_zero(void);
void write_zero(void);
int call_fork(void);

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

static void *fault_thread(void *unused) {
  (void)unused;
  write_zero();
  return NULL;
}

static void *say_thread(void *unused) {
  (void)unused;
  pthread_kill(pthread_self(), SIGUSR1);
  if (write(1, "thread\n", 7) != 7) _exit(9);
  return NULL;
}

void *worker(void *n) {
  watched = (int)(long)n;
  char text[32];
  const int len = snprintf(text, sizeof text, "worker %d\n", (int)(long)n);
  if (write(1, text, (size_t)len) != len) _exit(9);
  return NULL;
}

void child_work(void) {
  if (write(1, "child 42\n", 9) != 9) _exit(9);
  _exit(42);
}

static int forked(int use_vfork) {
  const pid_t child = use_vfork ? vfork() : call_fork();
  if (child < 0) return 1;
  if (child == 0) child_work();
  int status;
  if (waitpid(child, &status, 0) != child) return 1;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  printf("parent saw %d\n", code);
  return code;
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
  if (strcmp(mode, "watch") == 0) {
    printf("watched %d\n", store_three());
    return 0;
  }
  if (strcmp(mode, "threads") == 0) {
    pthread_t t[2];
    for (long i = 0; i < 2; i++)
      if (pthread_create(&t[i], NULL, worker, (void *)(i + 1)) != 0) return 1;
    for (int i = 0; i < 2; i++) pthread_join(t[i], NULL);
    printf("threads done\n");
    return 0;
  }
  if (strcmp(mode, "fork") == 0) return forked(0);
  if (strcmp(mode, "vfork") == 0) return forked(1);
  if (strcmp(mode, "segv-read") == 0) {
    read_zero();
    printf("survived\n");
    return 0;
  }
  if (strcmp(mode, "segv-write") == 0) write_zero();
  if (strcmp(mode, "thread-segv") == 0) {
    pthread_t t;
    if (pthread_create(&t, NULL, fault_thread, NULL) != 0) return 1;
    pthread_join(t, NULL);
    return 0;
  }
  if (strcmp(mode, "abort") == 0) abort();
  if (strcmp(mode, "term") == 0) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      kill(parent, SIGTERM);
      _exit(0);
    }
    for (;;) pause();
  }
  if (strcmp(mode, "exit") == 0 && argc > 2) return atoi(argv[2]);
  if (strcmp(mode, "kill9") == 0) kill(getpid(), SIGKILL);
  if (strcmp(mode, "spin") == 0)
    for (;;) {
    }
  return 2;
}
