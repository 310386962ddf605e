/*
 * Makes, loads, pins and exports the certificate and key of a test server through OpenSSL. An
 * object comes either from the public constructor, which generates everything in memory, or from
 * Load, which fills an empty object from PEM files. Both leave a leaf and its key, plus a CA when
 * the chain has two certificates, and the other methods work on these alike. Generation failures
 * abort the process, whereas loading and writing report failure to the caller.
 */
#include "TestCertificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace TestCloud {
namespace {

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
}

EVP_PKEY *NewP256Key()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        Fail("EVP_EC_gen");
    }
    return key;
}

// Adds one extension given in OpenSSL's configuration syntax. X509_add_ext stores a copy, so the
// extension built here is freed afterwards.
void AddExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        Fail("X509_add_ext");
    }
    X509_EXTENSION_free(extension);
}

// Builds and signs a certificate valid for 30 days. A null issuer makes it self-signed: it names
// itself as issuer, and issuerKey must then be its own key. The caller owns the result.
X509 *NewCertificate(const std::string &commonName, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey,
                     long serial, bool ca)
{
    X509 *certificate = X509_new();
    // Versions are counted from zero, so 2 means X.509 v3, the version that allows extensions.
    if (certificate == nullptr || X509_set_version(certificate, 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial) != 1) {
        Fail("X509_new");
    }
    // Starts an hour in the past, so a peer whose clock runs slightly behind does not see a
    // certificate that is not valid yet.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate, key);
    X509 *signer = issuer != nullptr ? issuer : certificate;
    AddExtension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Signed last, because the signature covers all the fields set above and a later change would
    // invalidate it.
    if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0) {
        Fail("X509_sign");
    }
    return certificate;
}

} // namespace

TestCertificates::TestCertificates(int chainLength, const std::string &commonName)
    : m_ChainLength(chainLength)
{
    // Shared by all fixtures, so serials do not repeat within the process: a first fixture with a
    // CA uses 1 and 2, and the next starts at 3.
    static long s_Serial = 1;
    m_LeafKey = NewP256Key();
    if (chainLength >= 2) {
        m_CaKey = NewP256Key();
        m_Ca = NewCertificate(commonName + " test CA", m_CaKey, nullptr, m_CaKey, s_Serial++, true);
        m_Leaf = NewCertificate(commonName, m_LeafKey, m_Ca, m_CaKey, s_Serial++, false);
    } else {
        // Without a CA the leaf signs itself, and m_Ca and m_CaKey stay null.
        m_Leaf = NewCertificate(commonName, m_LeafKey, nullptr, m_LeafKey, s_Serial++, false);
    }
}

TestCertificates::~TestCertificates()
{
    // OpenSSL's free functions ignore null, so this also serves one-certificate chains and objects
    // that Load filled only partly.
    X509_free(m_Leaf);
    X509_free(m_Ca);
    EVP_PKEY_free(m_LeafKey);
    EVP_PKEY_free(m_CaKey);
}

std::unique_ptr<TestCertificates> TestCertificates::Load(const std::string &certificatePath,
                                                         const std::string &keyPath)
{
    // make_unique cannot reach the private constructor, hence the plain new. On a failed load the
    // unique_ptr frees whatever had been read.
    std::unique_ptr<TestCertificates> loaded(new TestCertificates(Empty{}));
    if (FILE *file = std::fopen(certificatePath.c_str(), "r"); file != nullptr) {
        loaded->m_Leaf = PEM_read_X509(file, nullptr, nullptr, nullptr);
        // Reads on from where the leaf ended; null when no second certificate follows. The CA's
        // key is not loaded, as nothing after generation needs it.
        loaded->m_Ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        // A file that holds no CA leaves an error behind, which would confuse later TLS calls.
        ERR_clear_error();
    }
    if (FILE *file = std::fopen(keyPath.c_str(), "r"); file != nullptr) {
        loaded->m_LeafKey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
    }
    if (loaded->m_Leaf == nullptr || loaded->m_LeafKey == nullptr ||
        X509_check_private_key(loaded->m_Leaf, loaded->m_LeafKey) != 1) {
        return nullptr;
    }
    loaded->m_ChainLength = loaded->m_Ca != nullptr ? 2 : 1;
    return loaded;
}

std::vector<uint8_t> TestCertificates::LeafDer() const
{
    // The first call, without a buffer, only returns the length.
    int length = i2d_X509(m_Leaf, nullptr);
    if (length <= 0) {
        Fail("i2d_X509");
    }
    std::vector<uint8_t> der(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and not the
    // vector's own.
    unsigned char *cursor = der.data();
    i2d_X509(m_Leaf, &cursor);
    return der;
}

Pin TestCertificates::GetPin() const
{
    std::vector<uint8_t> der = LeafDer();
    // A requested length above 2 still produces just a leaf and one CA, so TestCertificates(3)
    // pins a chain length of 2.
    Pin pin{uint16_t(der.size()), uint16_t(m_ChainLength >= 2 ? 2 : 1), {}};
    SHA256(der.data(), der.size(), pin.Digest.data());
    return pin;
}

// Sets the certificate first and then the key, which OpenSSL checks against the certificate
// already there. After false the context may be partly set up.
bool TestCertificates::UseIn(SSL_CTX *context) const
{
    if (SSL_CTX_use_certificate(context, m_Leaf) != 1 || SSL_CTX_use_PrivateKey(context, m_LeafKey) != 1) {
        return false;
    }
    if (m_Ca != nullptr) {
        // add1 takes its own reference, so the context may outlive this object.
        if (SSL_CTX_add1_chain_cert(context, m_Ca) != 1) {
            return false;
        }
    }
    return SSL_CTX_check_private_key(context) == 1;
}

bool TestCertificates::WritePem(const std::string &certificatePath, const std::string &keyPath) const
{
    FILE *certificateFile = std::fopen(certificatePath.c_str(), "w");
    if (certificateFile == nullptr) {
        return false;
    }
    // The leaf goes first and the CA second, the order in which Load reads them back.
    bool written = PEM_write_X509(certificateFile, m_Leaf) == 1 &&
                   (m_Ca == nullptr || PEM_write_X509(certificateFile, m_Ca) == 1);
    // fclose stands first in the condition so that it runs even after a failed write. It also
    // flushes, so a write error may show only here.
    written = std::fclose(certificateFile) == 0 && written;
    FILE *keyFile = std::fopen(keyPath.c_str(), "w");
    if (keyFile == nullptr) {
        return false;
    }
    // The null cipher writes the key unencrypted, so programs can read it without a passphrase.
    // The key is written even when the certificate file failed, but the result stays false.
    written = PEM_write_PrivateKey(keyFile, m_LeafKey, nullptr, nullptr, 0, nullptr, nullptr) == 1 && written;
    return std::fclose(keyFile) == 0 && written;
}

} // namespace TestCloud
