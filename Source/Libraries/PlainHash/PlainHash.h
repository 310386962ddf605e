// PlainHash: MD5, SHA-1 and SHA-256 digests of byte buffers behind one small context, so file
// hashing can compute any of the three by its algorithm number. The digest functions are
// OpenSSL's, loaded at run time (DynamicLibraries.h); the libraries must be loaded first.
//
// A context belongs to its caller (usually on the stack) and serves one thread at a time:
// Initialize, any number of Update calls, then Finalize (or CalculateHash with the last piece).
// After Finalize it must be initialised again before it is used again.
#pragma once

#include <cstdint>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "CountedBuffer.h"
#include "Status.h"

enum PlainHashAlgorithm : uint32_t {
    PLAIN_HASH_NONE = 0,
    PLAIN_HASH_MD5 = 1,
    PLAIN_HASH_SHA1 = 2,
    PLAIN_HASH_SHA256 = 3,
};

struct PlainHash {
    // PLAIN_HASH_NONE until an algorithm is selected.
    uint32_t Algorithm = PLAIN_HASH_NONE;
    // 16, 20 or 32 bytes; 0 while none is selected.
    uint32_t HashLength = 0;
    union {
        MD5_CTX Md5;
        SHA_CTX Sha1;
        SHA256_CTX Sha256;
    } State;

    // Selects the algorithm when none is selected yet (another number than 1, 2, 3 gives
    // STATUS_UNSUCCESSFUL), then starts a digest with the context's algorithm: a context that
    // already has one keeps it and restarts. A library failure gives STATUS_INSUFFICIENT_RESOURCES
    // and unselects what this call selected.
    STATUS Initialize(uint32_t algorithm);
    // Always succeeds.
    STATUS GetHashLength(uint32_t *length) const;
    STATUS Update(const CountedBuffer *buffer);
    // A new counted buffer of the digest length (free it with FreePool and COUNTED_BUFFER_TAG).
    STATUS Finalize(CountedBuffer **digest);
    // Update with the buffer, then Finalize.
    STATUS CalculateHash(const CountedBuffer *buffer, CountedBuffer **digest);
    // Back to no algorithm.
    void Reset();
};
