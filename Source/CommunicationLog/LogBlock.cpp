/*
 * Builds a one-frame block in a single pool allocation and reads frames back by walking offsets.
 * Fields inside frames go through memcpy, since the data length decides where a following frame
 * starts and need not leave it aligned.
 */
#include "LogBlock.h"

#include <cstring>

LogBlock *CreateLogBlock(const void *data, uint32_t length)
{
    size_t total = size_t(length) + LOG_BLOCK_OVERHEAD;
    auto *block = static_cast<LogBlock *>(AllocatePool(NonPagedPool, total, LOG_BLOCK_TAG));
    if (block == nullptr) {
        return nullptr;
    }
    block->Format = LOG_BLOCK_FORMAT;
    block->TotalSize = uint32_t(total);
    block->FrameCount = 1;
    block->Reserved = 0;
    auto *frame = reinterpret_cast<uint8_t *>(block + 1);
    uint64_t noTxId = 0;
    std::memcpy(frame, &noTxId, sizeof(noTxId));
    std::memcpy(frame + sizeof(uint64_t), &length, sizeof(length));
    std::memcpy(frame + LOG_FRAME_HEADER, data, length);
    std::memset(frame + LOG_FRAME_HEADER + length, 0, LOG_FRAME_SPARE);
    return block;
}

void FreeLogBlock(LogBlock *block)
{
    FreePool(block, LOG_BLOCK_TAG);
}

void SetBlockTxId(LogBlock *block, uint64_t txid)
{
    std::memcpy(block + 1, &txid, sizeof(txid));
}

bool ReadBlockFrame(LogBlock *block, size_t *offset, LogBlockFrame *frame)
{
    auto *base = reinterpret_cast<uint8_t *>(block);
    // Subtracting from what is left, never adding to the offset, keeps a huge stored length from
    // wrapping. With one data byte the total is 49: at offset 32, 17 bytes remain and 17 - 16
    // holds length 1; at 49 nothing remains and the read ends.
    if (*offset > block->TotalSize || block->TotalSize - *offset < LOG_FRAME_HEADER + LOG_FRAME_SPARE) {
        return false;
    }
    uint32_t length;
    std::memcpy(&length, base + *offset + sizeof(uint64_t), sizeof(length));
    if (block->TotalSize - *offset - LOG_FRAME_HEADER - LOG_FRAME_SPARE < length) {
        return false;
    }
    frame->TxIdField = base + *offset;
    frame->Length = length;
    frame->Data = base + *offset + LOG_FRAME_HEADER;
    *offset += LOG_FRAME_HEADER + length + LOG_FRAME_SPARE;
    return true;
}
