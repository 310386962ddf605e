/*
 * Keeps the pointer without copying: the bytes stay the block's.
 */
#include "LogFrame.h"

LogFrame::LogFrame(uint8_t *data, uint32_t length, uint64_t txid)
    : m_Data(data), m_Length(length), m_TxId(txid)
{}
