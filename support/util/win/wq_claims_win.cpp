// Claims of objects for writing (wq_platform.h): the named objects that hold the
// shared state on Windows cannot be taken away while a process has them open,
// so no claim needs to outlive them.
#include <new>

#include "support/util/wq_platform.h"

struct WQ_Claims {
    int unused = 0;
};

WQ_Claims *wq_claims_open(const char16_t *) { return new (std::nothrow) WQ_Claims; }
void wq_claims_close(WQ_Claims *c) { delete c; }
int wq_claims_take(WQ_Claims *c, const unsigned char *) { return c != nullptr ? 1 : -1; }
void wq_claims_drop(WQ_Claims *, const unsigned char *) {}
bool wq_claims_held_elsewhere(const WQ_Claims *, const unsigned char *) { return false; }
