// The property interface: every key's size, the size and key errors, batches of requests, the
// fixed and memory values, and the manager's life as the process's one instance and class 1051.
#include <sys/sysinfo.h>

#include <atomic>
#include <thread>

#include "HardwareTestSupport.h"
#include "ReleaseColumn.h"

namespace {
constexpr uint64_t STRING_SIZE = sizeof(UNICODE_STRING);
// Indexed by key, so the order of the entries matters. If a key is added without a size here, the
// last element silently becomes 0; one entry too many does not compile.
constexpr uint64_t PROPERTY_SIZES[HW_PROPERTY_COUNT] = {0,
                                                        16,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        1,
                                                        1,
                                                        1,
                                                        1,
                                                        1,
                                                        1,
                                                        1,
                                                        1,
                                                        1,
                                                        4,
                                                        8,
                                                        1,
                                                        STRING_SIZE,
                                                        STRING_SIZE,
                                                        4,
                                                        8,
                                                        8,
                                                        8,
                                                        8};
// 8103's table ends with key 27: it has no total memory.
const uint32_t TABLE_END = ByRelease<uint32_t>(HW_PROPERTY_COUNT, HW_PROPERTY_TOTAL_MEMORY);

// A wrong size is still a useful request: the caller gets the mismatch status, the right size and
// the same value pointer as for an exact request.
TEST_F(HardwareInfoTest, EveryKeyAnswersItsSizeAndCorrectsAnyOther)
{
    Create();
    for (uint32_t key = 0; key < TABLE_END; ++key) {
        SCOPED_TRACE(testing::Message() << "key " << key);
        const void *exact = nullptr;
        uint64_t size = PROPERTY_SIZES[key];
        EXPECT_EQ(m_Manager->GetProperty(key, &exact, &size), STATUS_SUCCESS);
        // Key 0 succeeds with size 0 but has no value, so it alone leaves the pointer null.
        EXPECT_EQ(exact == nullptr, key == HW_PROPERTY_NONE);
        // For key 0, one less than its size wraps to the largest 64-bit number, which is a wrong
        // size like any other.
        for (uint64_t wrong : {PROPERTY_SIZES[key] + 1, PROPERTY_SIZES[key] - 1}) {
            const void *value = nullptr;
            size = wrong;
            EXPECT_EQ(m_Manager->GetProperty(key, &value, &size), STATUS_INFO_LENGTH_MISMATCH);
            EXPECT_EQ(size, PROPERTY_SIZES[key]);
            EXPECT_EQ(value, exact);
        }
    }
}

TEST_F(HardwareInfoTest, KeyOutsideTheTable)
{
    Create();
    // TABLE_END is the first key this build lacks, 29 lies past the table in either release, and
    // the last is the largest possible key.
    for (uint32_t key : {TABLE_END, 29u, 0xFFFFFFFFu}) {
        // Starts out non-null, so the null seen below must have been written by the call. The
        // size, in contrast, has to come back untouched, as there is no right one to report.
        const void *value = &key;
        uint64_t size = 8;
        EXPECT_EQ(m_Manager->GetProperty(key, &value, &size), STATUS_QV_UNKNOWN_HARDWARE_PROPERTY);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(size, 8u);
    }
}

// A batch of key and size pairs, with the status expected for each item and for the whole call.
struct BatchCase {
    const char *Name;
    std::vector<std::pair<uint32_t, uint64_t>> Requests;
    std::vector<STATUS> ItemStatuses;
    STATUS Result;
};

TEST_F(HardwareInfoTest, GetPropertiesAnswersEachItemAndTheLastFailure)
{
    Create();
    const STATUS unknown = STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
    // The batch's result is the status of the last item that failed, and a later success does not
    // clear it. In LastNegativeWins, key 29 fails as unknown, then key 20 with size 4 fails on its
    // length, and the length error is returned. An empty batch counts as unknown.
    const BatchCase cases[] = {
        {"AllGood", {{20, 8}, {21, 1}}, {STATUS_SUCCESS, STATUS_SUCCESS}, STATUS_SUCCESS},
        {"FailureThenSuccess",
         {{20, 4}, {21, 1}},
         {STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS},
         STATUS_INFO_LENGTH_MISMATCH},
        {"LastNegativeWins",
         {{29, 8}, {20, 4}, {21, 1}},
         {unknown, STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS},
         STATUS_INFO_LENGTH_MISMATCH},
        {"NoItems", {}, {}, unknown},
    };
    for (const BatchCase &row : cases) {
        SCOPED_TRACE(row.Name);
        // Sized up front because the items keep pointers to its elements, which growth would
        // invalidate. The non-null start value shows whether the call wrote each pointer.
        std::vector<const void *> values(row.Requests.size(), &row);
        std::vector<HardwarePropertyItem> items;
        for (size_t i = 0; i < row.Requests.size(); ++i) {
            // Items start with a failure status, so a success found afterwards must have been
            // stored by the call.
            items.push_back(
                {row.Requests[i].first, &values[i], row.Requests[i].second, MakeStatus(0xC0000225)});
        }
        EXPECT_EQ(m_Manager->GetProperties(uint32_t(items.size()), items.data()), row.Result);
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].Status, row.ItemStatuses[i]) << "item " << i;
            if (items[i].Key < TABLE_END) {
                // Holds for failed items too: key 20 asked with size 4 comes back with 8 and a
                // usable pointer.
                EXPECT_EQ(items[i].Size, PROPERTY_SIZES[items[i].Key]);
                EXPECT_NE(values[i], nullptr);
            } else {
                EXPECT_EQ(values[i], nullptr);
            }
        }
    }
}

// Physical memory without an SMBIOS entry point: no SMBIOS, quietly.
void NoSmbios(SmbiosFixture &fixture)
{
    // The first write also extends the memory file to its full size with zeros, so the scan of the
    // BIOS area has something to read and finds no anchor.
    fixture.WritePhysical(kBiosArea, Bytes(16, 0));
}

TEST_F(HardwareInfoTest, FixedAndMemoryValues)
{
    NoSmbios(m_Smbios);
    // This is 13 GiB, more than 32 bits can hold, so a truncated size would show.
    g_FakeMemoryBytes = 0x3'4000'0000;
    Create();
    EXPECT_EQ(Value<uint64_t>(HW_PROPERTY_MICROCODE_SIGNATURE), 0xDEADBEEFBAADCAFEu);
    EXPECT_EQ(Value<uint64_t>(HW_PROPERTY_UNSUPPORTED_QUERY), UINT64_MAX);
    ExpectTotalMemory(0x3'4000'0000u);
    // Key 26 holds the address of a 48-byte buffer of zeros.
    const auto *zeros = reinterpret_cast<const uint8_t *>(Value<uint64_t>(HW_PROPERTY_ZERO_BUFFER_ADDRESS));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(std::count(zeros, zeros + HWIM_ZERO_BUFFER_SIZE, 0), 48);
    EXPECT_EQ(m_Trace.Messages(), std::vector<std::string>{});
}

TEST_F(HardwareInfoTest, MemoryThatCannotBeToldIsZero)
{
    NoSmbios(m_Smbios);
    g_FakeMemoryAvailable = false;
    g_FakeMemoryBytes = 1;
    Create();
    ExpectTotalMemory(0u);
    // 8103 does not ask.
    EXPECT_EQ(m_Trace.Messages(),
              ByRelease(std::vector<std::string>{"Failed to obtain system memory: STATUS=0xC0000001"},
                        std::vector<std::string>{}));
}

// Before the machine is read, the vendor and the signature say "unknown" and key 27 is 0.
TEST_F(HardwareInfoTest, ValuesBeforeInitialize)
{
    // Constructed directly and not through CreateHardwareInfoManager, so no source has been read
    // and the values are the constructor's own.
    auto *fresh = new HardwareInfoManager(nullptr);
    m_Manager = fresh;
    EXPECT_EQ(Value<int32_t>(HW_PROPERTY_CPU_VENDOR), CPU_VENDOR_OTHER);
    EXPECT_EQ(Value<int32_t>(HW_PROPERTY_CPU_SIGNATURE), -1);
    EXPECT_EQ(Value<uint64_t>(HW_PROPERTY_UNSUPPORTED_QUERY), 0u);
    ExpectNoSmbiosValues();
    // This object was never made the process's manager, so TearDown does not free it. Without this
    // release the live object count would fail the test.
    fresh->Release();
}

TEST_F(HardwareInfoTest, OneManagerPerProcessReachedThroughItsClass)
{
    // The invalid pointer makes it visible that a failing factory stores null. The same trick is
    // used for the second manager below.
    IObject *object = reinterpret_cast<IObject *>(0x1);
    EXPECT_EQ(HardwareInfoManagerFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);

    Create();
    HardwareInfoManager *second = reinterpret_cast<HardwareInfoManager *>(0x1);
    EXPECT_EQ(CreateHardwareInfoManager(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, nullptr);

    // The context does not point to a real object, so the factory must not read through it.
    ASSERT_EQ(HardwareInfoManagerFactory(reinterpret_cast<ComponentContext *>(0x40), &object),
              STATUS_SUCCESS);
    // One reference belongs to the process's instance and the other to the caller of the factory.
    EXPECT_EQ(m_Manager->GetRefCount(), 2);
    IHardwareProperty *property = nullptr;
    ASSERT_EQ(QueryInterfaceAs(object, &property), STATUS_SUCCESS);
    EXPECT_EQ(property, static_cast<IHardwareProperty *>(m_Manager));
    void *other = &object;
    EXPECT_EQ(object->QueryInterface(IID_ITagSet, &other), STATUS_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Both references have to be given back before the destroy, or the old manager would outlive
    // it and be counted as a leak.
    property->Release();
    object->Release();

    DestroyHardwareInfoManager();
    EXPECT_EQ(HardwareInfoManagerFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
    // A new manager can be made once the first is gone.
    Create();
}

// A holder keeps the manager alive after it is destroyed; its values stay readable.
TEST_F(HardwareInfoTest, HolderOutlivesDestroy)
{
    m_Smbios.WriteSysfs(EntryPoint32(uint16_t(StandardTable().size()), 0), StandardTable());
    Create();
    IObject *object = nullptr;
    ASSERT_EQ(HardwareInfoManagerFactory(nullptr, &object), STATUS_SUCCESS);
    DestroyHardwareInfoManager();
    // Reads through m_Manager, which remains valid here just because object still holds a
    // reference. The release must stay after this line.
    ExpectStandardValues();
    object->Release();
}

// Class requests on many threads while the manager is destroyed: each gets the manager, alive and
// readable until released, or none.
TEST_F(HardwareInfoTest, FactoryRacesDestroy)
{
    Create();
    std::atomic<bool> start{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Threads spin until all of them have been made, so that their requests overlap the
            // destroy.
            while (!start) {
            }
            for (int i = 0; i < 2000; ++i) {
                IObject *object = nullptr;
                // Failure is a permitted outcome, as the manager may already be gone. What counts
                // as wrong is a manager that was handed out but cannot be used.
                if (QV_FAILED(HardwareInfoManagerFactory(nullptr, &object))) {
                    continue;
                }
                IHardwareProperty *property = nullptr;
                const void *value = nullptr;
                uint64_t size = 8;
                // The order of the conditions protects the pointers: property is used only after
                // the query succeeded, and value is read only after GetProperty did.
                if (QV_FAILED(QueryInterfaceAs(object, &property)) ||
                    property->GetProperty(HW_PROPERTY_MICROCODE_SIGNATURE, &value, &size) != STATUS_SUCCESS ||
                    *static_cast<const uint64_t *>(value) != HWIM_MICROCODE_SIGNATURE) {
                    ++wrong;
                }
                if (property != nullptr) {
                    property->Release();
                }
                object->Release();
            }
        });
    }
    start = true;
    DestroyHardwareInfoManager();
    // The threads use start and wrong by reference, so they must be joined before the count is
    // read and the locals go away.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    IObject *object = nullptr;
    EXPECT_EQ(HardwareInfoManagerFactory(nullptr, &object), STATUS_UNSUCCESSFUL);
}

// On this machine, whatever SMBIOS it offers, the manager starts and the memory is sysinfo's.
TEST_F(HardwareInfoTest, StartsOnThisMachine)
{
    // Replaces the fixture's fakes by the machine's own sources before the manager is made.
    SetHardwareSources(nullptr);
    Create();
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // The kernel gives totalram in units of mem_unit bytes, so the two have to be multiplied, in
    // 64 bits.
    ExpectTotalMemory(uint64_t(info.totalram) * info.mem_unit);
}
} // namespace
