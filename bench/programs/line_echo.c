/* The floor of the start-up benchmark: a C program that answers one line of standard input with
   that line, as the engine answers its first frame. */
#include <unistd.h>

int main(void) {
  char line[4096];
  ssize_t n = 0, got;
  while (n < (ssize_t)sizeof line && (got = read(0, line + n, sizeof line - (size_t)n)) > 0) {
    n += got;
    if (line[n - 1] == '\n') break;
  }
  if (n > 0 && write(1, line, (size_t)n) != n) return 1;
  return 0;
}
