// FileHash: hashes a whole file with up to three algorithms at once. The file is mapped
// read-only and fed in page-sized pieces, each piece to every algorithm before the next one is
// touched, so one pass over the file serves them all without copying it.
//
// Callers hash files that nothing shrinks while they are mapped (the agent's own downloads).
#pragma once

#include "IFileHash.h"
#include "IHashAlgorithm2.h"

class FileHash : public Implements<IFileHash> {
public:
    explicit FileHash(void *owner);

    // Answers 1000 and 5001; any other id 0xC00000BB.
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;

    STATUS AddHashAlgorithm(uint32_t algorithm) override;
    STATUS CalculateFileHash(int descriptor, uint32_t hashType, CountedBuffer **result) override;
    STATUS CalculateFileHashByPath(PCUNICODE_STRING path, uint32_t hashType, CountedBuffer **result) override;
    STATUS GetHashResult(uint32_t algorithm, CountedBuffer **result) override;

protected:
    ~FileHash() override;

private:
    struct Slot {
        uint32_t Algorithm;
        IHashAlgorithm2 *Hasher;
        CountedBuffer *Result;
    };

    uint32_t SlotsInUse() const;
    STATUS HashMapping(const uint8_t *data, size_t size);

    Slot m_Slots[FILE_HASH_SLOTS] = {};
};
