// One digest over buffers by algorithm number (1 MD5, 2 SHA-1, 3 SHA-256): the interface of the
// hash component, used for certificate pins and file and channel digests.
#pragma once

#include <cstdint>

#include "CountedBuffer.h"
#include "ObjectBase.h"
#include "ObjectIds.h"

class IHashAlgorithm2 : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IHashAlgorithm2;

    // Selects the algorithm when none is selected yet, and starts a digest.
    virtual STATUS Initialize(uint32_t algorithm) = 0;
    virtual STATUS GetHashLength(uint32_t *length) = 0;
    // Update, then Finalize.
    virtual STATUS CalculateHash(const CountedBuffer *buffer, CountedBuffer **result) = 0;
    virtual STATUS Update(const CountedBuffer *buffer) = 0;
    // A new counted buffer the caller frees with FreePool and COUNTED_BUFFER_TAG.
    virtual STATUS Finalize(CountedBuffer **result) = 0;

protected:
    ~IHashAlgorithm2() = default;
};
