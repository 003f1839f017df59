// Standard streams carry bytes unchanged on POSIX systems already.
#include "support/util/wq_platform.h"

void wq_binary_stdio() {}
