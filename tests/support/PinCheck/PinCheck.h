// The certificate check that a TLS socket asks (the cloud link's, class CLSID_Communications) as a
// stand-in: it holds the pins a test sets and judges the server's certificate by the real pin
// check, as the cloud link does with the pins of its configuration.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CertificatePins.h"
#include "ICertificateCheck.h"
#include "TestCertificates.h"

class PinCheck : public Implements<ICertificateCheck> {
public:
    // The digest is made by the hash component, created under the owner.
    explicit PinCheck(ComponentContext *owner = nullptr) : ObjectBase(owner) {}
    // The pins' digests stay the caller's and must outlive their use.
    void SetPins(std::vector<CertificatePin> pins);
    // Trusts the one certificate of the pin (a copy of its digest is kept).
    void Trust(const TestCloud::Pin &pin);
    STATUS CheckCertificate(const CountedBuffer *certificate, uint32_t chainLength) override;

private:
    std::mutex m_Mutex;
    std::vector<CertificatePin> m_Pins;
    std::array<uint8_t, 32> m_Trusted{};
};
