#include "collection/child_exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

void endAsOutOfMemory() {
  kill(getpid(), SIGKILL);
  std::abort();  // not reached: SIGKILL cannot be caught or blocked
}
