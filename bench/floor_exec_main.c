/* Floor A: fork + two execs and no threads. Started with no argument it
 * re-executes itself once from its main thread; with one it exits. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc > 1) {
    return 0;
  }
  char *again[] = {argv[0], "again", NULL};
  execv(argv[0], again);
  perror("execv");
  return 1;
}
