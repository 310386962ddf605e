/*
 * Builds the surroundings a cloud link test runs in and takes them down again. The suite enters a
 * private network and install root once and loads OpenSSL; each test then gets a cleared root, its
 * own settings store, a log capture and a component manager offering the pin check and the hasher.
 * Connect puts the test cloud's pin into that check before it opens the TLS socket, because the
 * certificate is judged while connecting.
 */
#include "CloudLinkFixture.h"

#include "DynamicLibraries.h"
#include "HashAlgorithm.h"
#include "PrivateInstallRoot.h"
#include "PrivateNetwork.h"
#include "Rtl.h"
#include "SimpleStore.h"

bool CloudLinkTest::s_Isolated = false;

void CloudLinkTest::SetUpTestSuite()
{
    s_Isolated = PrivateNetwork::EnterPrivateNetwork() && PrivateMounts::EnterPrivateInstallRoot();
    ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
}

void CloudLinkTest::TearDownTestSuite()
{
    CloseDynamicLibraries();
}

void CloudLinkTest::SetUp()
{
    if (!s_Isolated) {
        GTEST_SKIP() << "needs root for private network and mount namespaces";
    }
    PrivateMounts::ClearPrivateInstallRoot();
    ASSERT_EQ(InitializeSimpleStore(), STATUS_SUCCESS);
    uint32_t disabled = 1;
    UNICODE_STRING key = RtlConstantString(u"DP");
    ASSERT_EQ(SetSimpleStoreValue(&key, &disabled, sizeof(disabled)), STATUS_SUCCESS);
    m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
    m_Check = Held<PinCheck>(new PinCheck());
    m_Manager = Held<TestComponentManager>(new TestComponentManager());
    m_Manager->Register(CLSID_Communications, TestComponentManager::Existing(m_Check.get()));
    m_Manager->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
}

void CloudLinkTest::TearDown()
{
    m_Manager.reset();
    m_Trace.reset();
    CloseSimpleStore();
}

void CloudLinkTest::RestartTrace()
{
    // The old capture is destroyed first; a plain assignment would create the new one while the
    // old one was still active.
    m_Trace.reset();
    m_Trace = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
}

CertificatePin CloudLinkTest::PinOf(TestCloud::Server &cloud)
{
    // The returned pin only points to its digest. The copy kept here owns those bytes until the
    // test ends, and being on the heap it stays put when the vector grows.
    m_PinDigests.push_back(std::make_unique<TestCloud::Pin>(cloud.GetPin()));
    const TestCloud::Pin &pin = *m_PinDigests.back();
    return CertificatePin{pin.DerLength, pin.ChainLength, uint16_t(pin.Digest.size()), pin.Digest.data()};
}

Held<SSLSocket> CloudLinkTest::Connect(TestCloud::Server &cloud, STATUS *status)
{
    m_Check->SetPins({PinOf(cloud)});
    Held<SSLSocket> socket(new SSLSocket(nullptr));
    STATUS result = socket->Initialize();
    std::u16string host = u"v4.cloud.test";
    UNICODE_STRING name{USHORT(host.size() * 2), USHORT(host.size() * 2), host.data()};
    if (QV_SUCCESS(result)) {
        result = socket->Connect(&name, cloud.Port(), -1, nullptr);
    }
    if (status != nullptr) {
        *status = result;
    }
    return QV_SUCCESS(result) ? std::move(socket) : nullptr;
}
