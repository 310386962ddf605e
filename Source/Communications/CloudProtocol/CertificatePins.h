// The trust decision for the cloud's server: the SHA-256 of its leaf certificate's DER encoding,
// with the DER length and the length of the chain it sent, must equal one configured pin.
#pragma once

#include <cstdint>

#include "CommsConfig.h"
#include "CountedBuffer.h"

struct ComponentContext;

inline constexpr STATUS STATUS_QV_CERTIFICATE_NOT_PINNED = MakeStatus(0xE0020015);

// 0 when the first pin, in configuration order, with the peer's chain length, the
// certificate's DER length and its digest (length and bytes) is found; with no pins at all, or
// no such pin, STATUS_QV_CERTIFICATE_NOT_PINNED. The digest is made by the hash component,
// created under owner.
STATUS CheckCertificatePins(ComponentContext *owner, const CertificatePin *pins, uint16_t count,
                            const CountedBuffer *certificate, uint32_t chainLength);
