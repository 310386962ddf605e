// The IP whitelist arriving as channel 12 through the real channel processor: a stored whitelist
// file is activated from Registry.bin as at the agent's start, and the contained host reaches
// the networks it names.
#include <gtest/gtest.h>

#include "ChannelProcessor.h"
#include "ComponentFactory.h"
#include "DynamicLibraries.h"
#include "HashAlgorithm.h"
#include "HostServices.h"
#include "PolicyStackFixture.h"
#include "QvCallbacks.h"
#include "RegistryProvider.h"

namespace {
using namespace policy_test;

constexpr char kHostAddress[] = "10.0.0.2";
constexpr char kListed[] = "203.0.113.9";
constexpr char kUnlisted[] = "198.51.100.7";

class WhitelistChannelTest : public PolicyStackTest {
protected:
    void SetUp() override
    {
        PolicyStackTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(DlopenLibSSL(), STATUS_SUCCESS);
        ASSERT_EQ(OpenDefaultRegistryStore(), STATUS_SUCCESS);
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        // The manager registers with the real processor this time.
        m_Manager->Release();
        m_Components->Register(CLSID_ChannelProcessor, SingletonFactory<ChannelProcessor>);
        m_Components->Register(CLSID_HashAlgorithm, PlainFactory<HashAlgorithm>);
        ASSERT_EQ(MakeManager(&m_Manager), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            m_Manager->Release();
            m_Manager = nullptr;
            UninitializeCallbacks();
            CloseRegistryStore();
            CloseDynamicLibraries();
        }
        PolicyStackTest::TearDown();
    }

    // A whitelist file of channel 12 for versions 0-3 in the install root and in Registry.bin, as
    // an earlier run of the agent left it.
    static void StoreWhitelist(const std::vector<std::pair<std::string, uint8_t>> &networks)
    {
        const ChannelFiles::Bytes file =
            WhitelistFile(networks, ChannelFiles::Header{WHITELIST_CHANNEL, 2, 0, 3});
        FILE *out =
            std::fopen(("/opt/Veldmark/" + ChannelFiles::FileName(WHITELIST_CHANNEL, 0, 3)).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
        ChannelRecord record{WHITELIST_CHANNEL, 0, 3, {}};
        const ChannelFiles::Bytes hash = ChannelFiles::Sha256(file);
        std::memcpy(record.Hash, hash.data(), hash.size());
        ChannelStore store;
        ASSERT_EQ(store.PersistChannelRecord(&record), STATUS_SUCCESS);
    }
};

TEST_F(WhitelistChannelTest, AStoredWhitelistReachesThePolicyWhenTheChannelIsActivated)
{
    StoreWhitelist({{"203.0.113.0", 24}});
    ASSERT_EQ(Send(657), STATUS_SUCCESS);
    EXPECT_TRUE(TcpBlocked(kHostAddress, 40000, kListed, 443)) << "not listed yet";
    IVortel *vortel = nullptr;
    ASSERT_EQ(HostServices::CreateInstance(nullptr, CLSID_ChannelProcessor, IID_IVortel,
                                           reinterpret_cast<void **>(&vortel)),
              STATUS_SUCCESS);
    uint32_t version = 0;
    ASSERT_EQ(vortel->ActivateChannel(m_Bus, WHITELIST_CHANNEL, &version), STATUS_SUCCESS);
    vortel->Release();
    EXPECT_EQ(version, 3u);
    EXPECT_FALSE(TcpBlocked(kHostAddress, 40000, kListed, 443));
    EXPECT_TRUE(TcpBlocked(kHostAddress, 40000, kUnlisted, 443));
}
} // namespace
