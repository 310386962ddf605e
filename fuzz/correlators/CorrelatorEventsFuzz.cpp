// Input: a little-endian 16-bit size, a correlator configuration block of that size (as
// CorrelatorBlockInput.h reads it), then events of 10 bytes each: a container, an index and a
// column selector and the fields of an E_THREE record (F_U32, F_U16, F_U8). A block the check
// accepts becomes the manager's configuration and each event reaches it with the handle its
// selectors name (an index or a column one beyond the container's counts included); a block the check refuses
// is not run. Whatever the input, the manager reads nothing outside the block, and once the block is swapped
// out no object it made is left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ComponentFactory.h"
#include "CorrelatorBlockInput.h"
#include "CorrelatorChecks.h"
#include "CorrelatorManager.h"
#include "EventRecordSource.h"
#include "HostServices.h"
#include "MakePopulatedEvent.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "StandInBus.h"
#include "TagSet.h"
#include "TestComponentManager.h"

namespace {

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

StandInBus *g_Bus;

STATUS OwnBus(ComponentContext *, uint32_t interfaceId, void **object)
{
    return g_Bus->QueryInterface(interfaceId, object);
}

struct Harness {
    TestComponentManager *Components = new TestComponentManager();
    CorrelatorManager *Manager = nullptr;

    Harness()
    {
        g_Bus = new StandInBus(EventRecordTestSource());
        g_Bus->SetOutcome(StandInBus::ThrowOutcome::Drop);
        InstallEventBusService(OwnBus);
        Components->Register(CLSID_PopulateEvent, PopulateEventFactory);
        Components->Register(CLSID_TagSet, TagSetFactory);
        IObject *object = nullptr;
        Check(QV_SUCCESS(SingletonFactory<CorrelatorManager>(nullptr, &object)));
        Manager = dynamic_cast<CorrelatorManager *>(object);
        Check(Manager != nullptr);
    }
};

constexpr size_t EVENT_BYTES = 10;

void Deliver(CorrelatorManager *manager, const CorrelatorConfig *config, const uint8_t *bytes)
{
    const ContainerSpecification &container =
        config->Specifications.Get()[bytes[0] % config->SpecificationCount];
    uint16_t index = uint16_t(bytes[1] % (container.IndexSpecificationCount + 1));
    uint16_t column = uint16_t(bytes[2] % (container.ColumnCount + 1));
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = bytes[9];
    std::memcpy(&u32, bytes + 3, sizeof(u32));
    std::memcpy(&u16, bytes + 7, sizeof(u16));
    auto fields = EventFields(F_U32, &u32, F_U16, &u16, F_U8, &u8);
    IEvent *event = nullptr;
    Check(QV_SUCCESS(MakePopulatedEvent(nullptr, g_Bus, E_THREE, fields.data(), &event)));
    DispatchContext dispatch = {g_Bus, nullptr};
    manager->ProcessEvent(&dispatch, event, MakeCorrelatorHandle(container.ContainerId, index, column));
    event->Release();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *harness = new Harness();
    uint16_t blockSize = 0;
    if (size < sizeof(blockSize)) {
        return 0;
    }
    std::memcpy(&blockSize, data, sizeof(blockSize));
    data += sizeof(blockSize);
    size -= sizeof(blockSize);
    if (blockSize > size) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> block(new uint8_t[blockSize != 0 ? blockSize : 1]);
    std::memcpy(block.get(), data, blockSize);
    const CorrelatorConfig *config = CorrelatorBlockInput::Relocate(block.get(), blockSize);
    BlockCheckEnvironment environment;
    environment.Blob = ConfigBlobRange(block.get(), blockSize);
    if (config == nullptr || QV_FAILED(CheckCorrelatorBlock(config, blockSize, environment)) ||
        config->SpecificationCount == 0) {
        return 0;
    }
    const int32_t live = GetLiveObjectCount();
    Check(QV_SUCCESS(harness->Manager->SetConfiguration(config, blockSize, nullptr)));
    for (size_t at = blockSize; size - at >= EVENT_BYTES; at += EVENT_BYTES) {
        Deliver(harness->Manager, config, data + at);
    }
    harness->Manager->SetConfiguration(nullptr, 0, nullptr);
    Check(GetLiveObjectCount() == live);
    return 0;
}
