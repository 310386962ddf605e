// HashAlgorithm: the hash component over one PlainHash context. It keeps its algorithm once
// selected; each Initialize starts a new digest. The OpenSSL functions must be loaded first.
#pragma once

#include "IHashAlgorithm2.h"
#include "PlainHash.h"

class HashAlgorithm : public Implements<IHashAlgorithm2> {
public:
    explicit HashAlgorithm(void *owner);

    STATUS Initialize(uint32_t algorithm) override;
    STATUS GetHashLength(uint32_t *length) override;
    STATUS CalculateHash(const CountedBuffer *buffer, CountedBuffer **result) override;
    STATUS Update(const CountedBuffer *buffer) override;
    STATUS Finalize(CountedBuffer **result) override;

protected:
    ~HashAlgorithm() override = default;

private:
    PlainHash m_Hash;
};
