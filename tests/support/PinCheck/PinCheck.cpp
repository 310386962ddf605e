/*
 * Holds a replaceable list of certificate pins and checks certificates against it, with one mutex
 * covering both replacement and check.
 */
#include "PinCheck.h"

void PinCheck::SetPins(std::vector<CertificatePin> pins)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pins = std::move(pins);
}

void PinCheck::Trust(const TestCloud::Pin &pin)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Trusted = pin.Digest;
    // The pin points into m_Trusted, so the digest is stored there first.
    m_Pins = {CertificatePin{pin.DerLength, pin.ChainLength, uint16_t(m_Trusted.size()), m_Trusted.data()}};
}

STATUS PinCheck::CheckCertificate(const CountedBuffer *certificate, uint32_t chainLength)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return CheckCertificatePins(static_cast<ComponentContext *>(GetOwner()), m_Pins.data(),
                                uint16_t(m_Pins.size()), certificate, chainLength);
}
