/*
 * Hands the arguments to runKivora, whose result becomes the process's exit status.
 */
#include "cli/driver.h"

int main(int argc, char** argv) {
  return runKivora(argc, argv);
}
