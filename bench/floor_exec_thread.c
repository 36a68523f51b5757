/* Floor B: the mechanism under test and nothing else. Started with no
 * argument it starts one thread, which re-executes the program; with one
 * argument it exits. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static char *again[] = {NULL, "again", NULL};

static void *exec_again(void *unused) {
  (void)unused;
  execv(again[0], again);
  perror("execv");
  exit(1);
}

int main(int argc, char *argv[]) {
  if (argc > 1) {
    return 0;
  }
  again[0] = argv[0];
  pthread_t thread;
  if (pthread_create(&thread, NULL, exec_again, NULL) != 0) {
    return 1;
  }
  pthread_join(thread, NULL);
  return 1;
}
