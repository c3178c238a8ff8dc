/* Ordinary 32-bit code for the screen benchmarks' code window: loops,
   calls, a switch, structure walks and string work, as gcc -m32 -O2 makes
   them. Only its .text is used; it is never run. */
#include <stddef.h>

struct node {
  struct node *next;
  int key;
  const char *name;
};

static unsigned hash(const char *s) {
  unsigned h = 2166136261u;
  while (*s) h = (h ^ (unsigned char)*s++) * 16777619u;
  return h;
}

struct node *find(struct node *list, const char *name, int key) {
  for (; list; list = list->next)
    if (list->key == key && hash(list->name) == hash(name)) return list;
  return NULL;
}

void sort(int *a, size_t n) {
  for (size_t i = 1; i < n; i++) {
    int v = a[i];
    size_t j = i;
    while (j > 0 && a[j - 1] > v) {
      a[j] = a[j - 1];
      j--;
    }
    a[j] = v;
  }
}

int classify(int c, int *counts) {
  switch (c) {
    case ' ': case '\t': return counts[0]++;
    case '\n': return counts[1]++;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return counts[2]++;
    case '+': case '-': case '*': case '/': return counts[3]++;
    default: return c >= 'a' && c <= 'z' ? counts[4]++ : counts[5]++;
  }
}

long long dot(const short *x, const short *y, int n) {
  long long s = 0;
  for (int i = 0; i < n; i++) s += (long long)x[i] * y[i];
  return s;
}

int count_words(const char *text, int *counts) {
  int words = 0, in = 0;
  for (; *text; text++) {
    classify(*text, counts);
    int letter = *text != ' ' && *text != '\n' && *text != '\t';
    if (letter && !in) words++;
    in = letter;
  }
  return words;
}
