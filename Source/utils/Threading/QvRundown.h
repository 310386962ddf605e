// Rundown protection: a reference word that users acquire around each use of an object and
// that its owner runs down before tearing the object down. Once rundown has begun no new
// reference can be taken; QvWaitForRundown returns when the last active one is released.
//
// Word layout: bit 0 clear - twice the number of active references; bit 0 set - rundown has
// begun, and the word is 1 or the address of the waiting thread's wait block with bit 0 set.
#pragma once

#include <atomic>
#include <cstdint>

typedef std::atomic<uint64_t> QvRundownRef;

void QvInitializeRundown(QvRundownRef *ref);
// True when a reference was taken; false once rundown has begun.
bool QvAcquireRundown(QvRundownRef *ref);
void QvReleaseRundown(QvRundownRef *ref);
// One owner thread per word. After it returns no reference is active and none can be taken.
void QvWaitForRundown(QvRundownRef *ref);
