// Certificates for one test fixture: a fresh P-256 key and certificate for the test cloud, made
// in memory per fixture so no key is checked in and no two fixtures share a pin. With a chain
// length of 2 the leaf is signed by a fresh CA and the server sends both. A cloud that the built
// agent must trust loads the certificate and key that the build made and pinned instead.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TestCloud {

// What the agent's configuration pins: the leaf's DER length, the length of the chain the peer
// sends, and the SHA-256 of the leaf's DER encoding.
struct Pin {
    uint16_t DerLength;
    uint16_t ChainLength;
    std::array<uint8_t, 32> Digest;
};

class TestCertificates {
public:
    explicit TestCertificates(int chainLength = 1, const std::string &commonName = "cloud.test");
    // The leaf (and, after it in the same file, a CA) and the leaf's key from PEM files; null
    // when they cannot be read or do not belong together.
    static std::unique_ptr<TestCertificates> Load(const std::string &certificatePath,
                                                  const std::string &keyPath);
    ~TestCertificates();
    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;

    Pin GetPin() const;
    std::vector<uint8_t> LeafDer() const;
    // Loads key, leaf and (for chain length 2) the CA into a server context.
    bool UseIn(SSL_CTX *context) const;
    // PEM files for programs that read them (openssl s_server, the agent's build).
    bool WritePem(const std::string &certificatePath, const std::string &keyPath) const;

private:
    struct Empty {};
    explicit TestCertificates(Empty) {}

    int m_ChainLength = 1;
    EVP_PKEY *m_LeafKey = nullptr;
    X509 *m_Leaf = nullptr;
    EVP_PKEY *m_CaKey = nullptr;
    X509 *m_Ca = nullptr;
};

} // namespace TestCloud
