// Whether a standard stream is a terminal (tools show progress only there).
#include <unistd.h>

#include "support/util/wq_platform.h"

bool wq_is_terminal(int stream) {
    if (stream < 0 || stream > 2) return false;
    return isatty(stream) == 1;
}
