/*
 * Decides whether a server certificate matches a configured pin. The certificate is hashed once by
 * a hash component created for the call, and the digest is then compared with the pins in order
 * until one fits. Failures to create or run the hasher are returned as they are, so callers can
 * tell them from a certificate that is not pinned.
 */
#include "CertificatePins.h"

#include <cstring>

#include "HostServices.h"
#include "IHashAlgorithm2.h"
#include "PlainHash.h"
#include "Trace.h"

namespace {

// On success the digest belongs to the caller, who frees it with COUNTED_BUFFER_TAG. The hasher is
// released whether or not hashing worked.
STATUS Sha256(ComponentContext *owner, const CountedBuffer *data, CountedBuffer **digest)
{
    void *created = nullptr;
    STATUS status = HostServices::CreateInstance(owner, CLSID_HashAlgorithm, IID_IHashAlgorithm2, &created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not create hasher: %!STATUS!", status);
        return status;
    }
    auto *hasher = static_cast<IHashAlgorithm2 *>(created);
    status = hasher->Initialize(PLAIN_HASH_SHA256);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Hash initialization failed: %!STATUS!", status);
    } else {
        status = hasher->CalculateHash(data, digest);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Could not calculate hash: %!STATUS!", status);
        }
    }
    hasher->Release();
    return status;
}

} // namespace

STATUS CheckCertificatePins(ComponentContext *owner, const CertificatePin *pins, uint16_t count,
                            const CountedBuffer *certificate, uint32_t chainLength)
{
    if (count == 0) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS,
                 "Attempting to check certificate and none are present in config");
        return STATUS_QV_CERTIFICATE_NOT_PINNED;
    }
    CountedBuffer *digest = nullptr;
    STATUS status = Sha256(owner, certificate, &digest);
    if (QV_FAILED(status)) {
        return status;
    }
    status = STATUS_QV_CERTIFICATE_NOT_PINNED;
    for (uint16_t i = 0; i < count; i++) {
        const CertificatePin &pin = pins[i];
        // All three lengths must agree before the bytes are compared, which also keeps memcmp
        // inside the pin's digest. A pin for a chain of 3 does not match a chain of 2, even with
        // an equal digest.
        if (pin.ChainLength == chainLength && pin.DerLength == certificate->Length &&
            pin.DigestLength == digest->Length &&
            std::memcmp(pin.Digest, digest->Data, digest->Length) == 0) {
            status = STATUS_SUCCESS;
            break;
        }
    }
    FreePool(digest, COUNTED_BUFFER_TAG);
    return status;
}
