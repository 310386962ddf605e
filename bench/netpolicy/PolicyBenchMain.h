// The start of every containment policy benchmark program: the rule store lives in the install
// root, so the program takes a private one where it may, readies the callback registry (the
// manager registers for its channel's notifications), then runs its benchmarks and prints its
// comparisons.
#pragma once

#include <cstdio>

#include "BenchRatios.h"
#include "PrivateInstallRoot.h"
#include "QvCallbacks.h"

inline int RunPolicyBenchmarks(int argc, char **argv,
                               const std::function<void(const RatioReporter &)> &compare)
{
    if (!PrivateMounts::EnterPrivateInstallRoot()) {
        std::fprintf(stderr, "no private install root: the store writes fail and are left out\n");
    }
    if (QV_FAILED(InitializeCallbacks())) {
        std::fprintf(stderr, "the callback registry could not be readied\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RunBenchmarks(compare);
    return 0;
}
