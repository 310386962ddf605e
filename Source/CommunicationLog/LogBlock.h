// A block of the outgoing event log: its list link, a header {format 1, total size, frame count}
// and its frames, each {TxID, length, the frame bytes, 4 spare bytes}. The log only ever builds
// blocks of one frame, length + 48 bytes in all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ListEntry.h"
#include "Pool.h"
#include "Status.h"

inline constexpr uint32_t LOG_BLOCK_TAG = PoolTag("QVLb");
inline constexpr uint32_t LOG_BLOCK_FORMAT = 1;

struct LogBlock {
    LIST_ENTRY Link; // in its log's list
    uint32_t Format;
    uint32_t TotalSize;
    uint32_t FrameCount;
    uint32_t Reserved;
    // The frames follow; the first starts here.
};

static_assert(offsetof(LogBlock, Link) == 0);

inline LogBlock *BlockFromLink(LIST_ENTRY *link)
{
    return reinterpret_cast<LogBlock *>(link);
}

// One frame inside a block, as read back: where its bytes are and its TxID's place.
struct LogBlockFrame {
    uint8_t *TxIdField; // 8 bytes, host order
    uint32_t Length;
    uint8_t *Data;
};

inline constexpr size_t LOG_FRAME_HEADER = 12; // TxID and length
inline constexpr size_t LOG_FRAME_SPARE = 4;
inline constexpr size_t LOG_BLOCK_OVERHEAD = sizeof(LogBlock) + LOG_FRAME_HEADER + LOG_FRAME_SPARE;
static_assert(LOG_BLOCK_OVERHEAD == 48);

// A one-frame block holding a copy of the data; null when the pool is exhausted.
LogBlock *CreateLogBlock(const void *data, uint32_t length);
void FreeLogBlock(LogBlock *block);
void SetBlockTxId(LogBlock *block, uint64_t txid);
// The frame at *offset (from the start of the block, sizeof(LogBlock) for the first); advances
// the offset. False when no whole frame lies there within the block's total size.
bool ReadBlockFrame(LogBlock *block, size_t *offset, LogBlockFrame *frame);
