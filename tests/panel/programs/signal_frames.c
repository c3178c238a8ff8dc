/* A program for the backtraces through the vDSO and a signal frame: its
   SIGUSR1 handler raises SIGUSR2, which stops it inside the vDSO's system
   call entry, the handler's frame on the stack above the signal frame of
   SIGUSR1, raised by main. */
#include <signal.h>

__attribute__((noinline)) static void handler(int sig) {
  (void)sig;
  raise(SIGUSR2);
}

__attribute__((noinline)) static void deliver(void) {
  raise(SIGUSR1);
}

int main(void) {
  signal(SIGUSR1, handler);
  deliver();
  return 0;
}
