// Paths of the rule store: the store in the install directory, and the 8-bit form of a path
// for the file system calls.
#pragma once

#include "RtlTypes.h"

// The store's path in the install directory (a string block: FreeAllocatedString).
STATUS BuildNetworkContainStorePath(PUNICODE_STRING *path);

// The 8-bit text of a counted path, freed with the holder.
class StorePathText {
public:
    StorePathText() = default;
    ~StorePathText();
    StorePathText(const StorePathText &) = delete;
    StorePathText &operator=(const StorePathText &) = delete;

    STATUS Convert(PCUNICODE_STRING path);
    const char *Get() const { return m_Text; }

private:
    char *m_Text = nullptr;
};
