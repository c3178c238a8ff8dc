/* counter: a loop that calls a function ten times and adds to a global.
 * Built as a Linux program, and with -DPC as a target of the emulated PC
 * (its start-up code calls kmx_main). */
volatile int counter = 0;

__attribute__((noinline)) int step(int i) {
  counter += i;
  return counter;
}

#ifdef PC
int kmx_main(const unsigned char *data, unsigned size) {
  (void)data;
  (void)size;
  for (int i = 1; i <= 10; i++) step(i);
  return counter == 55 ? 0 : 1;
}
#else
#include <stdio.h>
int main(void) {
  for (int i = 1; i <= 10; i++) step(i);
  printf("counter %d\n", counter);
  return counter == 55 ? 0 : 1;
}
#endif
