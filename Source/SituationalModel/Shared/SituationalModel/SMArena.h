// Zeroed memory for the storage definitions of one translated configuration, all freed at once
// with the translation. Blocks come from the pool in chunks; a request larger than a chunk gets a
// chunk of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Pool.h"

class SMArena {
public:
    SMArena() = default;
    ~SMArena();
    SMArena(const SMArena &) = delete;
    SMArena &operator=(const SMArena &) = delete;

    // Null when the pool has no memory left.
    void *Allocate(size_t size);
    template <class T> T *AllocateArray(size_t count)
    {
        return static_cast<T *>(Allocate(sizeof(T) * count));
    }

private:
    struct Chunk {
        Chunk *Next;
        size_t Used;
        size_t Size;
    };
    static constexpr size_t CHUNK_BYTES = 4096;

    Chunk *m_Chunks = nullptr;
};
