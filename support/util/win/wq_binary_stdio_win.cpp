// Standard input and output in binary mode: the C runtime would otherwise turn
// "\n" into "\r\n" on output and stop reading at a Ctrl-Z byte.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "support/util/wq_platform.h"

void wq_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}
