/* A stand-in for a User-mode Linux kernel: an x86-64 program that carries
   the section by which the kernel tool knows one. It becomes the shell
   running the script in EXEC_TID_CHECK_UML_SCRIPT, with its own arguments
   as the script's: the script is the kernel the tool runs, in the same
   process and so in the process group the tool made for it. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((used, section(".uml.setup.init"))) static const char uml_mark[] =
    "stand-in";

int main(int argc, char **argv) {
  const char *script = getenv("EXEC_TID_CHECK_UML_SCRIPT");
  if (script == NULL) {
    fputs("uml-kernel: EXEC_TID_CHECK_UML_SCRIPT is not set\n", stderr);
    return 127;
  }
  char **words = calloc((size_t)argc + 4, sizeof *words);
  if (words == NULL) {
    return 127;
  }
  words[0] = "sh";
  words[1] = "-c";
  words[2] = (char *)script;
  for (int index = 0; index < argc; ++index) {
    words[index + 3] = argv[index];
  }
  execv("/bin/sh", words);
  perror("uml-kernel: /bin/sh");
  return 127;
}
