// A cluster's decision on one claim, as a test that claims runs sees it:
// how many times it was told (once is right), and whether the run is made.
#pragma once

#include "run_result.h"

struct Decision {
    int n = 0;
    bool run = false;
    static void on(void* arg, ClaimResult how) {
        Decision* d = static_cast<Decision*>(arg);
        ++d->n;
        d->run = how == ClaimResult::kClaimed || how == ClaimResult::kUnclaimed;
    }
};
