/*
 * Prints a fixed error line on stderr and returns 1.
 */
#include "host/modes.h"

#include <cstdio>

namespace tarvo {

int host_main(int argc, char** argv) {
  std::fputs("Error: modo aún no disponible\n", stderr);
  return 1;
}

}  // namespace tarvo
