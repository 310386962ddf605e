// Certificate pins derived from certificate files, compared with what openssl and sha256sum say
// of the same file; a release build refuses test pins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CertificatePins.h"

namespace {
// Each test starts from a throwaway self-signed EC certificate that SetUp makes with openssl in a
// temporary directory, as PEM and as DER. The SHA-256 digest and the length of the DER file are
// measured with outside tools and kept in the fixture, and the tests hold what
// DeriveCertificatePin returns against them. The expected values therefore never come from the
// code under test.
std::string Output(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

class CertificatePins : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/configc-pins-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Directory = pattern;
        std::string pem = (m_Directory / "cloud.pem").string();
        ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=pins -keyout " +
                          (m_Directory / "cloud.key").string() + " -out " + pem + " 2>/dev/null")
                             .c_str()),
                  0);
        ASSERT_EQ(
            system(("openssl x509 -in " + pem + " -outform der -out " + (m_Directory / "cloud.der").string())
                       .c_str()),
            0);
        std::string digest = Output("sha256sum " + (m_Directory / "cloud.der").string());
        // sha256sum prints 64 hex digits and then the file name, so only the digits are kept.
        m_Digest = digest.substr(0, 64);
        m_DerLength = std::filesystem::file_size(m_Directory / "cloud.der");
    }
    // GoogleTest calls this even when an ASSERT in SetUp failed, so a half-filled directory goes
    // too.
    void TearDown() override { std::filesystem::remove_all(m_Directory); }

    std::filesystem::path m_Directory;
    std::string m_Digest;
    uintmax_t m_DerLength = 0;
};

TEST_F(CertificatePins, PemAndDerFilesGiveTheSamePin)
{
    for (const char *file : {"cloud.pem", "cloud.der"}) {
        SCOPED_TRACE(file);
        // The bare file name is resolved against m_Directory, the third argument.
        Json pin = DeriveCertificatePin(Json{{"certificate", file}, {"chain", 2}}, false, m_Directory, "pin");
        EXPECT_EQ(pin["derLength"], m_DerLength);
        EXPECT_EQ(pin["chain"], 2);
        EXPECT_EQ(pin["digest"]["hex"], m_Digest);
    }
}

TEST_F(CertificatePins, ReleaseBuildsRefuseTestPins)
{
    Json testPin{{"certificate", (m_Directory / "cloud.pem").string()}, {"chain", 1}, {"test", true}};
    EXPECT_EQ(DeriveCertificatePin(testPin, false, "/", "pin")["digest"]["hex"], m_Digest);
    try {
        DeriveCertificatePin(testPin, true, "/", "pin");
        ADD_FAILURE() << "a test pin passed in a release build";
    } catch (const ConfigError &error) {
        EXPECT_NE(std::string(error.what()).find("a test certificate pin cannot go into a release build"),
                  std::string::npos);
    }
    // This pin gives its digest directly and names no certificate file, so the refusal must hang
    // on the test flag alone.
    Json explicitTestPin{{"derLength", 9}, {"chain", 1}, {"digest", {{"hex", "00"}}}, {"test", true}};
    EXPECT_THROW(DeriveCertificatePin(explicitTestPin, true, "/", "pin"), ConfigError);
    testPin.erase("test");
    EXPECT_EQ(DeriveCertificatePin(testPin, true, "/", "pin")["derLength"], m_DerLength);
}

TEST_F(CertificatePins, RefusesWhatIsNoCertificate)
{
    // AAAA is valid base64 for three zero bytes, so the PEM frame decodes and the content must be
    // refused. The temporary stream closes at the end of the statement, before the file is read.
    std::ofstream(m_Directory / "junk.pem")
        << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_THROW(
        DeriveCertificatePin(Json{{"certificate", "junk.pem"}, {"chain", 1}}, false, m_Directory, "pin"),
        ConfigError);
    EXPECT_THROW(
        DeriveCertificatePin(Json{{"certificate", "absent.pem"}, {"chain", 1}}, false, m_Directory, "pin"),
        ConfigError);
    // The certificate is good here; only the chain is missing.
    EXPECT_THROW(DeriveCertificatePin(Json{{"certificate", "cloud.pem"}}, false, m_Directory, "pin"),
                 ConfigError);
}
} // namespace
