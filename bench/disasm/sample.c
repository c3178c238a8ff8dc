/* A small ordinary C program, built with gcc -m32 -O2 -static so that its
   .text holds real compiler output: its own code and the parts of the C
   library it pulls in (formatted I/O, number conversion, sorting, memory). */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct entry {
  char name[32];
  double value;
  int count;
};

static int by_value(const void* a, const void* b) {
  const struct entry* x = a;
  const struct entry* y = b;
  return (x->value > y->value) - (x->value < y->value);
}

static unsigned crc32(const unsigned char* p, size_t n) {
  unsigned c = 0xFFFFFFFFu;
  while (n--) {
    c ^= *p++;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
  }
  return ~c;
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 100;
  struct entry* e = calloc((size_t)n, sizeof *e);
  if (!e) return 1;
  for (int i = 0; i < n; i++) {
    snprintf(e[i].name, sizeof e[i].name, "item%04d", i);
    e[i].value = strtod(argc > 2 ? argv[2] : "1.5", NULL) * sin(i) + sqrt((double)i);
    e[i].count = (int)strlen(e[i].name) * i;
  }
  qsort(e, (size_t)n, sizeof *e, by_value);
  char line[128];
  unsigned sum = 0;
  for (int i = 0; i < n; i++) {
    int len = snprintf(line, sizeof line, "%-12s %10.4f %8d\n", e[i].name, e[i].value, e[i].count);
    sum += crc32((const unsigned char*)line, (size_t)len);
    if (i < 5) fputs(line, stdout);
  }
  char word[64];
  if (argc > 3 && sscanf(argv[3], "%63s", word) == 1) printf("%s %zu\n", word, strlen(word));
  printf("%08X\n", sum);
  free(e);
  return 0;
}
