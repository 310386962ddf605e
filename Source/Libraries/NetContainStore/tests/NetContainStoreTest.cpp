/*
 * Exercises storing and loading through the public functions. The round trips store a rule set,
 * compare the file with a separately built StoreImage and load it back. The two tables skip the
 * writer: each row changes a StoreImage, writes its bytes as the store and checks what the load
 * answers, either a status and trace message with no rules, or the intact body.
 */
#include <sys/stat.h>

#include "StoreFixture.h"

namespace {

TEST_F(StoreTest, MissingStoreLoadsAsNoRules)
{
    Loaded loaded = LoadStore();
    EXPECT_EQ(loaded.Status, STATUS_SUCCESS);
    EXPECT_TRUE(loaded.BodyNull);
    EXPECT_EQ(loaded.Length, 0u);
    EXPECT_EQ(loaded.Count, 0u);
    EXPECT_EQ(loaded.Version, NFRE_RULES_BUFFER_VERSION);
}

// Even a store path that cannot be built leaves the out-values at "no rules".
TEST_F(StoreTest, UnbuildablePathLoadsAsNoRules)
{
    Bytes body = RulesBody(2);
    ASSERT_EQ(StoreNetworkContainRules(body.data(), uint32_t(body.size())), STATUS_SUCCESS);
    // Junk in the out-values tells a real reset from values that were never written.
    void *buffer = reinterpret_cast<void *>(0x1);
    uint32_t length = 0xDEAD, count = 0xDEAD, version = 0xDEAD;
    // Armed only after a good store was written, so an empty result cannot be explained by a
    // missing file.
    PoolFaults::FailNth(1);
    STATUS status = LoadNetworkContainRules(&buffer, &length, &count, &version);
    // Disarmed before the checks, so that nothing after the call runs with the fault still set.
    PoolFaults::Reset();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(version, NFRE_RULES_BUFFER_VERSION);
}

// The parameter is the number of rules in the stored set.
class RoundTrip : public StoreTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RoundTrip, LoadGivesBackWhatWasStored)
{
    Bytes body = RulesBody(GetParam());
    ASSERT_EQ(StoreNetworkContainRules(body.data(), uint32_t(body.size())), STATUS_SUCCESS);

    StoreImage expected;
    expected.Body = body;
    // Pins the layout on disk: a writer and a reader changed in the same way would still agree
    // with each other, but not with this image.
    EXPECT_EQ(PrivateMounts::ReadFileBytes(kStorePath), expected.Build());
    struct stat info;
    ASSERT_EQ(stat(kStorePath, &info), 0);
    // mkostemp creates its file with mode 0600, so 0660 shows that the mode was widened before the
    // rename.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_TRUE(StrayFiles().empty());

    Loaded loaded = LoadStore();
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS) << Trace();
    EXPECT_EQ(loaded.Body, body);
    EXPECT_EQ(loaded.Length, body.size());
    EXPECT_EQ(loaded.Count, GetParam());
    EXPECT_EQ(loaded.Version, NFRE_RULES_BUFFER_VERSION);
}

// No rules (a 24-byte file), one rule, and a set larger than one page.
INSTANTIATE_TEST_SUITE_P(Store, RoundTrip, ::testing::Values(0u, 1u, 100u));

TEST_F(StoreTest, NewStoreReplacesTheOld)
{
    // The second set is the smaller one, 104 bytes against 296, so any remains of the first would
    // show in the loaded body.
    Bytes first = RulesBody(3), second = RulesBody(1);
    ASSERT_EQ(StoreNetworkContainRules(first.data(), uint32_t(first.size())), STATUS_SUCCESS);
    ASSERT_EQ(StoreNetworkContainRules(second.data(), uint32_t(second.size())), STATUS_SUCCESS);
    Loaded loaded = LoadStore();
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
    EXPECT_EQ(loaded.Body, second);
    EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(StoreTest, LengthZeroDeletesTheStore)
{
    Bytes body = RulesBody(2);
    ASSERT_EQ(StoreNetworkContainRules(body.data(), uint32_t(body.size())), STATUS_SUCCESS);
    // The buffer is valid here, so it is the zero length alone that deletes the store.
    EXPECT_EQ(StoreNetworkContainRules(body.data(), 0), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(kStorePath));
    EXPECT_TRUE(LoadStore().BodyNull);
}

// A damaged or foreign store: what the load answers and the message naming the fault.
struct Damage {
    const char *Name;
    StoreImage Image;
    // Also decides whether the trace must hold the summary message of a refused frame.
    STATUS Expected;
    // Looked for as a part of the trace, so a row may leave out the end of a message.
    const char *Message;
};

// Starts from a default image, which is a good store with two rules, so that each row holds only
// its own damage. The plain function pointer accepts lambdas without captures.
StoreImage With(void (*change)(StoreImage &))
{
    StoreImage image;
    change(image);
    return image;
}

std::vector<Damage> Damages()
{
    // Faults found by the frame check come out as the first status, faults found in the body as
    // the second.
    constexpr STATUS kInsane = STATUS_UNSUCCESSFUL;
    constexpr STATUS kCorrupt = STATUS_FILE_CORRUPT_ERROR;
    return {
        {"empty file", With([](StoreImage &i) { i.TruncateTo = 0; }), kInsane,
         "File size 0 is less than minimum required value 16"},
        {"shorter than the frame", With([](StoreImage &i) { i.TruncateTo = 15; }), kInsane,
         "File size 15 is less than minimum required value 16"},
        {"wrong header magic", With([](StoreImage &i) { i.HeaderMagic = 0xEEABEDFF; }), kInsane,
         "Invalid header 0xeeabedff"},
        {"major version 1", With([](StoreImage &i) { i.Major = 1; }), kInsane,
         "Invalid Major version expected 0 stored 1"},
        {"body length beyond the file", With([](StoreImage &i) { i.BodyLength = 8 + 2 * 96 + 1; }), kInsane,
         "Invalid recordSize 201 > fileSize - minFileSize 200"},
        {"wrong footer behind an intact body", With([](StoreImage &i) { i.FooterMagic = 0xEEABEEFE; }),
         kInsane, "Invalid footer 0xeeabeefe"},
        {"truncated footer", With([](StoreImage &i) { i.TruncateTo = 12 + 200 + 2; }), kInsane,
         "Invalid recordSize 200 > fileSize - minFileSize 198"},
        {"body length 0", With([](StoreImage &i) { i.Body.clear(); }), kCorrupt, "Invalid recordsize 0 < 8"},
        {"body length below the rules header", With([](StoreImage &i) { i.Body.resize(4); }), kCorrupt,
         "Invalid recordsize 4 < 8"},
        {"count above the rules present", With([](StoreImage &i) { i.Body[4] = 3; }), kCorrupt,
         "Invalid data, bytes read 200 != expected 296"},
        {"count below the rules present", With([](StoreImage &i) { i.Body[4] = 1; }), kCorrupt,
         "Invalid data, bytes read 200 != expected 104"},
        // 96 x 0x2AAAAAAB wraps to 32 in 32 bits, so 8 + 32 bytes would pass a 32-bit check.
        {"count wrapping 32 bits", With([](StoreImage &i) {
             // Zero rules leave just the 8-byte rules header, which is then stretched to the 40
             // bytes that the wrapped size would ask for. The true size is 68719476776, too large
             // for the traced number, so the expected message stops before it.
             i.Body = RulesBody(0);
             i.Body.resize(8 + 32);
             const uint32_t count = 0x2AAAAAAB;
             // The count follows the 4-byte version in the body.
             std::memcpy(&i.Body[4], &count, 4);
         }),
         kCorrupt, "Invalid data, bytes read 40 != expected"},
    };
}

class DamagedStore : public StoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStore, LoadsNoRules)
{
    const Damage &row = GetParam();
    WriteBytes(kStorePath, row.Image.Build());
    Loaded loaded = LoadStore();
    EXPECT_EQ(loaded.Status, row.Expected);
    EXPECT_TRUE(loaded.BodyNull);
    EXPECT_EQ(loaded.Length, 0u);
    EXPECT_EQ(loaded.Count, 0u);
    std::string trace = Trace();
    EXPECT_NE(trace.find(row.Message), std::string::npos) << trace;
    // The summary line must appear exactly when the frame was refused; seeing it for a body fault
    // would mean the wrong check caught the damage.
    EXPECT_EQ(trace.find("Network containment rule store not found to be sane") != std::string::npos,
              row.Expected == STATUS_UNSUCCESSFUL)
        << trace;
}

INSTANTIATE_TEST_SUITE_P(Store, DamagedStore, ::testing::ValuesIn(Damages()), [](const auto &info) {
    // Test names may hold only letters, digits and underscores, so "body length 0" becomes
    // "body_length_0".
    std::string name;
    for (const char *p = info.param.Name; *p; p++) {
        name += std::isalnum(uint8_t(*p)) ? *p : '_';
    }
    return name;
});

struct Accepted {
    const char *Name;
    StoreImage Image;
};

class AcceptedStore : public StoreTest, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedStore, LoadsTheBody)
{
    const Accepted &row = GetParam();
    WriteBytes(kStorePath, row.Image.Build());
    Loaded loaded = LoadStore();
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS) << Trace();
    Bytes body = row.Image.Body;
    // A negative BodyLength means the image announces its real body size. In the row with spare
    // room it is 200 while the body has 208 bytes, so the 8 extra ones must not be loaded.
    body.resize(row.Image.BodyLength < 0 ? body.size() : size_t(row.Image.BodyLength));
    EXPECT_EQ(loaded.Body, body);
    EXPECT_EQ(loaded.Count, 2u);
}

INSTANTIATE_TEST_SUITE_P(Store, AcceptedStore,
                         ::testing::Values(Accepted{"minor_version_2",
                                                    With([](StoreImage &i) { i.Minor = 2; })},
                                           Accepted{"room_left_before_the_footer", With([](StoreImage &i) {
                                                        // The length is fixed before the body grows; set
                                                        // afterwards it would announce 208 bytes, which do
                                                        // not match two rules.
                                                        i.BodyLength = int64_t(i.Body.size());
                                                        i.Body.resize(i.Body.size() + 8, 0xEE);
                                                    })}),
                         [](const auto &info) { return std::string(info.param.Name); });

} // namespace
