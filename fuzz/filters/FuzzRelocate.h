// Fuzz inputs carry their configuration pointers as offsets into the input (0: null); the input is
// copied into a heap block of exactly its size, so AddressSanitizer reports any access past it.
// A slot is relocated only where it lies inside the copy.
#pragma once

#include <cstdint>
#include <cstring>

struct FuzzCopy {
    uint8_t *Start;
    size_t Size;

    bool Holds(const void *at, size_t bytes) const
    {
        const auto where = reinterpret_cast<uintptr_t>(at);
        const auto start = reinterpret_cast<uintptr_t>(Start);
        return where >= start && bytes <= Size && where - start <= Size - bytes;
    }
    // The 8-byte slot's offset becomes a pointer into the copy (null for 0); the pointer, or null
    // when the slot lies outside the copy.
    const uint8_t *Relocate(void *slot) const
    {
        if (!Holds(slot, sizeof(uint64_t))) {
            return nullptr;
        }
        uint64_t offset = 0;
        std::memcpy(&offset, slot, sizeof(offset));
        // Integer arithmetic: an offset past the copy gives a pointer the checks must refuse.
        const auto *pointer =
            offset == 0 ? nullptr
                        : reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(Start) + offset);
        std::memcpy(slot, &pointer, sizeof(pointer));
        return pointer;
    }
};
