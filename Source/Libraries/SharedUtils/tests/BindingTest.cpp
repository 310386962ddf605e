// A module's creation entry over its class table: the row's factory, then the requested
// interface, with every failure logged and no reference left behind.
#include <gtest/gtest.h>

#include "ComponentContracts.h"
#include "ComponentFactory.h"
#include "ComponentModel.h"
#include "TraceLogCapture.h"

namespace {
// Any interface will do; this one has a single operation.
class Configurable : public Implements<IConfigurable> {
public:
    explicit Configurable(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS SetConfiguration(const void *, size_t size) override
    {
        // The data pointer is not read, so a test can pass null with size 1 and recognise this
        // override by its STATUS_INVALID_PARAMETER.
        return size == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
};

STATUS FailingFactory(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_QV_INVALID_CONTENT;
}

// The tests pick rows by position, so order and count matter: 0 succeeds, 1 and 2 fail in their
// factories, and 3 is the first index past the end.
const ClassTableRow g_Table[] = {
    {0x00000501, 0, PlainFactory<Configurable>},
    {0x04000502, 0, FailingFactory},
    {0x08000503, 0, NotBuiltFactory},
};

struct BindingTest : ::testing::Test {
    // A baseline is kept because the count covers the whole process; only the difference at
    // TearDown belongs to this test.
    void SetUp() override { m_LiveAtStart = GetLiveObjectCount(); }
    void TearDown() override
    {
        EXPECT_EQ(GetLiveObjectCount(), m_LiveAtStart) << "an object outlived its test";
    }
    int32_t m_LiveAtStart = 0;
    TraceLogCapture m_Trace{TRACE_ERROR};
};

TEST_F(BindingTest, HandsOutTheRequestedInterfaceWithOneReference)
{
    // An address to compare with GetOwner only; no context lives there, so nothing on this path
    // may dereference it.
    auto *owner = reinterpret_cast<ComponentContext *>(0x40);
    void *found = nullptr;
    ASSERT_EQ(CreateClassInstance(g_Table, owner, 0, IID_IConfigurable, &found), STATUS_SUCCESS);
    // A cast from void* adjusts nothing, so the entry must have stored an IConfigurable pointer,
    // not one to the virtual IObject base.
    auto *configurable = static_cast<IConfigurable *>(found);
    EXPECT_EQ(configurable->SetConfiguration(nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(configurable->GetRefCount(), 1);
    EXPECT_EQ(configurable->GetOwner(), owner);
    EXPECT_EQ(configurable->Release(), 0);
    EXPECT_EQ(m_Trace.Messages().size(), 0u) << m_Trace.Text();
}

struct BindingFailure {
    const char *name;
    ULONG index;
    uint32_t interfaceId;
    STATUS status;
    const char *message; // null: nothing is logged here
};

TEST_F(BindingTest, FailuresAreLoggedAndLeaveNothingBehind)
{
    // Class ids are logged without leading zeros: row 1's 0x04000502 appears as 0x4000502.
    const BindingFailure cases[] = {
        {"index past the table", 3, IID_IObject, STATUS_INVALID_PARAMETER, "Invalid class index 3."},
        {"failing factory", 1, IID_IObject, STATUS_QV_INVALID_CONTENT,
         "Cannot create class 0x4000502: STATUS=0xE0000002"},
        {"class not built yet", 2, IID_IObject, STATUS_NOT_IMPLEMENTED,
         "Cannot create class 0x8000503: STATUS=0xC0000002"},
        // The object is made and released again; the answer is the interface query's.
        {"interface the object lacks", 0, IID_IConfigurable2, STATUS_NOINTERFACE, nullptr},
    };
    for (const BindingFailure &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture spans all cases of this test, so each case counts only the lines it adds.
        size_t linesBefore = m_Trace.Messages().size();
        // Starts non-null so that the null check below proves the call cleared it.
        void *found = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(CreateClassInstance(g_Table, nullptr, c.index, c.interfaceId, &found), c.status);
        EXPECT_EQ(found, nullptr);
        std::vector<std::string> lines = m_Trace.Messages();
        if (c.message == nullptr) {
            EXPECT_EQ(lines.size(), linesBefore) << m_Trace.Text();
        } else {
            // Stops the test on a mismatch, since back() on an empty vector is undefined.
            ASSERT_EQ(lines.size(), linesBefore + 1) << m_Trace.Text();
            EXPECT_EQ(lines.back(), c.message);
        }
    }
}
} // namespace
