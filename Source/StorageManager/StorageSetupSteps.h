// The parts of the storage manager's set-up, in the order they are made; torn down in the same
// order. Used under the set-up mutex only.
#pragma once

#include <span>

#include "RtlTypes.h"

struct SetupStep {
    const char *FailureMessage;
    STATUS (*Initialize)();
    void (*Uninitialize)();
    bool Done;
};

std::span<SetupStep> StorageSetupSteps();

// What InitializeStorageManager says when everything is set up already.
void ReportAlreadySetUp();

// The store-slot lock (a step of the set-up).
STATUS InitializeStores();
void UninitializeStores();
