// No fork on Windows: a process never descends from one.
#include "support/util/wq_platform.h"

unsigned wq_fork_generation() { return 0; }
