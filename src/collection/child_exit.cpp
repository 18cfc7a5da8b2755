#include "collection/child_exit.h"

#include <signal.h>
#include <unistd.h>

void endAsOutOfMemory() {
  kill(getpid(), SIGKILL);
  _exit(128 + SIGKILL);  // not reached: SIGKILL cannot be caught or blocked
}
