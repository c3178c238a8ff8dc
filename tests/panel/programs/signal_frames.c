/* A program for the backtraces through the vDSO and a signal frame: its
   SIGUSR1 handler raises SIGUSR2, which stops it inside the vDSO's system
   call entry, the handler's frame on the stack above the signal frame of
   SIGUSR1, raised by main. With the argument "rt" the handler takes the
   signal's information (SA_SIGINFO): an RT signal frame. */
#include <signal.h>
#include <string.h>

__attribute__((noinline)) static void handler(int sig) {
  (void)sig;
  raise(SIGUSR2);
}

__attribute__((noinline)) static void rt_handler(int sig, siginfo_t *info, void *context) {
  (void)info;
  (void)context;
  handler(sig);
}

__attribute__((noinline)) static void deliver(void) {
  raise(SIGUSR1);
}

int main(int argc, char **argv) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  if (argc > 1 && strcmp(argv[1], "rt") == 0) {
    sa.sa_sigaction = rt_handler;
    sa.sa_flags = SA_SIGINFO;
  } else {
    sa.sa_handler = handler;
  }
  sigaction(SIGUSR1, &sa, 0);
  deliver();
  return 0;
}
