/*
 * Hands out zeroed, aligned blocks from a list of pool chunks, trying only the newest chunk;
 * blocks are not freed singly, and the destructor frees the whole list.
 */
#include "SMArena.h"

#include <cstring>

namespace {
constexpr uint32_t POOL_TAG_TRANSLATION = PoolTag("SM01");
constexpr size_t ALIGNMENT = alignof(std::max_align_t);

constexpr size_t AlignUp(size_t value)
{
    return (value + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
}
} // namespace

SMArena::~SMArena()
{
    while (Chunk *chunk = m_Chunks) {
        m_Chunks = chunk->Next;
        FreePool(chunk, POOL_TAG_TRANSLATION);
    }
}

void *SMArena::Allocate(size_t size)
{
    size = AlignUp(size == 0 ? 1 : size);
    Chunk *chunk = m_Chunks;
    if (chunk == nullptr || chunk->Size - chunk->Used < size) {
        const size_t header = AlignUp(sizeof(Chunk));
        // A large request gets a chunk of exactly its size. That chunk becomes the newest, so room
        // left in the one before is not used again.
        const size_t room = size > CHUNK_BYTES - header ? size : CHUNK_BYTES - header;
        chunk = static_cast<Chunk *>(AllocatePool(PagedPool, header + room, POOL_TAG_TRANSLATION));
        if (chunk == nullptr) {
            return nullptr;
        }
        *chunk = Chunk{m_Chunks, header, header + room};
        m_Chunks = chunk;
    }
    uint8_t *block = reinterpret_cast<uint8_t *>(chunk) + chunk->Used;
    chunk->Used += size;
    std::memset(block, 0, size);
    return block;
}
