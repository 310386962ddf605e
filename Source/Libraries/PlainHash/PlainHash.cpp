/*
 * Computes MD5, SHA-1 or SHA-256 digests by switching on the context's algorithm number and
 * calling the matching entry of the g_OpenSsl table. Initialize selects and starts an algorithm,
 * Update feeds bytes into the State union, and Finalize writes the result into a newly allocated
 * buffer. Each switch has a default that gives STATUS_UNSUCCESSFUL or length 0, so a context with
 * no algorithm or an unknown one does not reach the library. The file-local helpers only return a
 * status; the methods trace the failures.
 */
#include "PlainHash.h"

#include "DynamicLibraries.h"
#include "Pool.h"
#include "Trace.h"

namespace {

// A library call succeeds only when it returns 1.
STATUS LibraryResult(int result)
{
    // Any other value, 0 or 2 alike, becomes the resource status, which keeps it distinct from the
    // STATUS_UNSUCCESSFUL given for an unknown algorithm.
    return result == 1 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Doubles as the validity test for algorithm numbers: SelectAlgorithm and Finalize take 0 to mean
// unknown.
uint32_t DigestLength(uint32_t algorithm)
{
    switch (algorithm) {
    case PLAIN_HASH_MD5:
        return MD5_DIGEST_LENGTH;
    case PLAIN_HASH_SHA1:
        return SHA_DIGEST_LENGTH;
    case PLAIN_HASH_SHA256:
        return SHA256_DIGEST_LENGTH;
    default:
        return 0;
    }
}

// Writes the two fields only once the number is known to be valid, so a refused number leaves the
// context as it was.
STATUS SelectAlgorithm(PlainHash *hash, uint32_t algorithm)
{
    uint32_t length = DigestLength(algorithm);
    if (length == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    hash->Algorithm = algorithm;
    hash->HashLength = length;
    return STATUS_SUCCESS;
}

STATUS InitializeHash(PlainHash *hash)
{
    switch (hash->Algorithm) {
    case PLAIN_HASH_MD5:
        return LibraryResult(g_OpenSsl.MD5_Init(&hash->State.Md5));
    case PLAIN_HASH_SHA1:
        return LibraryResult(g_OpenSsl.SHA1_Init(&hash->State.Sha1));
    case PLAIN_HASH_SHA256:
        return LibraryResult(g_OpenSsl.SHA256_Init(&hash->State.Sha256));
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

STATUS UpdateHash(PlainHash *hash, const uint8_t *data, uint32_t length)
{
    switch (hash->Algorithm) {
    case PLAIN_HASH_MD5:
        return LibraryResult(g_OpenSsl.MD5_Update(&hash->State.Md5, data, length));
    case PLAIN_HASH_SHA1:
        return LibraryResult(g_OpenSsl.SHA1_Update(&hash->State.Sha1, data, length));
    case PLAIN_HASH_SHA256:
        return LibraryResult(g_OpenSsl.SHA256_Update(&hash->State.Sha256, data, length));
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

STATUS FinishHash(PlainHash *hash, uint8_t *digest)
{
    switch (hash->Algorithm) {
    case PLAIN_HASH_MD5:
        return LibraryResult(g_OpenSsl.MD5_Final(digest, &hash->State.Md5));
    case PLAIN_HASH_SHA1:
        return LibraryResult(g_OpenSsl.SHA1_Final(digest, &hash->State.Sha1));
    case PLAIN_HASH_SHA256:
        return LibraryResult(g_OpenSsl.SHA256_Final(digest, &hash->State.Sha256));
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

} // namespace

STATUS PlainHash::Initialize(uint32_t algorithm)
{
    bool selectedHere = false;
    if (Algorithm == PLAIN_HASH_NONE) {
        STATUS status = SelectAlgorithm(this, algorithm);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "SelectAlgorithm failed: %!STATUS!", status);
            return status;
        }
        selectedHere = true;
    }
    STATUS status = InitializeHash(this);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "InitializeHash failed: %!STATUS!", status);
        // Unselecting lets a later Initialize choose another algorithm; a selection made by an
        // earlier call survives the failure.
        if (selectedHere) {
            Reset();
        }
    }
    return status;
}

STATUS PlainHash::GetHashLength(uint32_t *length) const
{
    *length = HashLength;
    return STATUS_SUCCESS;
}

STATUS PlainHash::Update(const CountedBuffer *buffer)
{
    STATUS status = UpdateHash(this, buffer->Data, buffer->Length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "UpdateHash failed: %!STATUS!", status);
    }
    return status;
}

STATUS PlainHash::Finalize(CountedBuffer **digest)
{
    *digest = nullptr;
    // Checked before allocating, because HashLength sizes the buffer while Algorithm decides how
    // many bytes the library writes into it.
    if (DigestLength(Algorithm) == 0) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "FinishHash failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    CountedBuffer *buffer = AllocateCountedBuffer(HashLength);
    if (buffer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Memory allocation failed: %lu",
                 static_cast<unsigned long>(HashLength));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    STATUS status = FinishHash(this, buffer->Data);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "FinishHash failed: %!STATUS!", status);
        // On failure the caller gets a null digest and could not free the buffer, so it is freed
        // here.
        FreePool(buffer, COUNTED_BUFFER_TAG);
        return status;
    }
    *digest = buffer;
    return STATUS_SUCCESS;
}

STATUS PlainHash::CalculateHash(const CountedBuffer *buffer, CountedBuffer **digest)
{
    *digest = nullptr;
    STATUS status = Update(buffer);
    if (QV_FAILED(status)) {
        // Update has already traced the same text, so a failed update appears twice in the log.
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "UpdateHash failed: %!STATUS!", status);
        return status;
    }
    status = Finalize(digest);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILE_HASH, "Finalize failed: %!STATUS!", status);
    }
    return status;
}

// State is left as it is: with no algorithm selected, Update and Finalize refuse to touch it until
// Initialize starts it again.
void PlainHash::Reset()
{
    Algorithm = PLAIN_HASH_NONE;
    HashLength = 0;
}
