/*
 * Turns a pin's JSON source into the length, chain and SHA-256 digest of a certificate. A pin
 * naming a certificate goes from file bytes through a DER re-encoding to the hash, so PEM and DER
 * files of one certificate give the same digest. A pin without a certificate skips all of that and
 * only loses its test mark.
 */
#include "CertificatePins.h"

#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {
std::vector<uint8_t> ReadFile(const std::filesystem::path &path, const std::string &what)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ConfigError(what + ": cannot read " + path.string());
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The certificate's DER encoding, from a PEM or a DER file.
std::vector<uint8_t> CertificateDer(const std::vector<uint8_t> &file, const std::string &what)
{
    // The BIO reads straight from the buffer of file without copying it, so file must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(file.data(), int(file.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) {
        // d2i_X509 advances the pointer it is given, hence the separate cursor.
        const unsigned char *cursor = file.data();
        certificate.reset(d2i_X509(nullptr, &cursor, long(file.size())));
    }
    if (!certificate) {
        throw ConfigError(what + ": not a PEM or DER certificate");
    }
    // The first call only measures; the second writes through out and moves it, so der.data()
    // cannot be passed itself.
    int length = i2d_X509(certificate.get(), nullptr);
    std::vector<uint8_t> der(length > 0 ? size_t(length) : 0);
    unsigned char *out = der.data();
    if (length <= 0 || i2d_X509(certificate.get(), &out) != length) {
        throw ConfigError(what + ": cannot encode the certificate");
    }
    return der;
}

std::string HexText(const uint8_t *bytes, size_t size)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        text.push_back(DIGITS[bytes[i] >> 4]);
        text.push_back(DIGITS[bytes[i] & 0xF]);
    }
    return text;
}
} // namespace

Json DeriveCertificatePin(const Json &source, bool release, const std::filesystem::path &baseDirectory,
                          const std::string &what)
{
    if (!source.is_object()) {
        throw ConfigError(what + ": a pin must be an object");
    }
    // Checked before the mark is erased, and for both forms of pin.
    if (release && source.value("test", false)) {
        throw ConfigError(what + ": a test certificate pin cannot go into a release build");
    }
    Json pin = source;
    pin.erase("test");
    if (!pin.contains("certificate")) {
        return pin;
    }
    // Runs after the erase, so "test" is not refused as unknown; a derLength or digest beside a
    // certificate is.
    AllowOnly(pin, {"certificate", "chain"}, what);
    std::filesystem::path path = ReadText(pin["certificate"], what);
    if (path.is_relative()) {
        path = baseDirectory / path;
    }
    std::vector<uint8_t> der = CertificateDer(ReadFile(path, what), what + " (" + path.string() + ")");
    // Keeps derLength within 16 bits: 65535 bytes pass, 65536 throw.
    if (der.size() > 0xFFFF) {
        throw ConfigError(what + ": certificate larger than 65535 bytes");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
        throw ConfigError(what + ": SHA-256 failed");
    }
    return Json{{"derLength", der.size()},
                {"chain", Member(pin, "chain", what)},
                {"digest", Json{{"hex", HexText(digest, digestLength)}}}};
}
