// Whole-file digests with up to three algorithms in one pass: the interface of the file hash
// component (class 1010), used to check downloaded files.
#pragma once

#include <cstdint>

#include "CountedBuffer.h"
#include "ObjectBase.h"
#include "ObjectIds.h"
#include "RtlTypes.h"

// The only hash type: the whole file.
inline constexpr uint32_t FILE_HASH_WHOLE_FILE = 1;
// Algorithms one hasher keeps at a time.
inline constexpr uint32_t FILE_HASH_SLOTS = 3;

class IFileHash : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IFileHash;

    // Adds an algorithm (1 MD5, 2 SHA-1, 3 SHA-256); one already added is kept once.
    virtual STATUS AddHashAlgorithm(uint32_t algorithm) = 0;
    // Hashes the open file with every added algorithm in one pass. With result (only when one
    // algorithm was added) a copy of the digest is handed out; free it with FreePool and
    // COUNTED_BUFFER_TAG.
    virtual STATUS CalculateFileHash(int descriptor, uint32_t hashType, CountedBuffer **result) = 0;
    virtual STATUS CalculateFileHashByPath(PCUNICODE_STRING path, uint32_t hashType,
                                           CountedBuffer **result) = 0;
    // A copy of the last digest of that algorithm.
    virtual STATUS GetHashResult(uint32_t algorithm, CountedBuffer **result) = 0;

protected:
    ~IFileHash() = default;
};
