// Input: a channel-21 file as the channel processor delivers it (any bytes, in a block of exactly
// their size, so AddressSanitizer reports a read past them), handed to a dynamic-pattern actor on
// its own bus. Whatever the bytes, the actor reads nothing outside them, leaves them unchanged,
// throws at most one event per record, and every object it made is gone afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DynamicPatternActor.h"
#include "HostServices.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "StandInBus.h"
#include "StandInChannelRegistry.h"
#include "TagSet.h"
#include "TestComponentManager.h"

namespace {

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

Json Source()
{
    return Json::parse(R"json({
  "header": {"baseId": "0x03EF0001", "buildId": 1, "platformId": 8},
  "classes": {"DynamicPatternActor": "0x04000422"},
  "modules": [{"name": "tavrin-sensor", "kind": 1, "classes": ["DynamicPatternActor"]}],
  "receivers": [], "filters": [],
  "fields": [{"id": 74, "type": "0x0008"}, {"id": 337, "type": "0x8817"}, {"id": 497, "type": "0x0008"}],
  "events": [{"id": "0x3080023D", "fields": [{"id": 497}, {"id": 74}, {"id": 337}]}],
  "routes": {}
})json");
}

// The actor's context: only its address matters.
uint64_t g_Context;
StandInBus *g_Bus;

STATUS OwnBus(ComponentContext *, uint32_t interfaceId, void **object)
{
    return g_Bus->QueryInterface(interfaceId, object);
}

struct Harness {
    StandInChannelRegistry Registry;
    TestComponentManager *Manager = new TestComponentManager();
    IObject *Actor = nullptr;

    Harness()
    {
        g_Bus = new StandInBus(Source());
        g_Bus->SetOutcome(StandInBus::ThrowOutcome::Drop);
        InstallEventBusService(OwnBus);
        Manager->Register(CLSID_PopulateEvent, PopulateEventFactory);
        Manager->Register(CLSID_TagSet, TagSetFactory);
        Manager->Register(CLSID_ChannelProcessor, TestComponentManager::Existing(&Registry));
        Check(
            QV_SUCCESS(DynamicPatternActorFactory(reinterpret_cast<ComponentContext *>(&g_Context), &Actor)));
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *harness = new Harness();
    std::unique_ptr<uint8_t[]> file(new uint8_t[size != 0 ? size : 1]);
    std::memcpy(file.get(), data, size);
    const int32_t live = GetLiveObjectCount();
    const uint64_t throwsBefore = g_Bus->ThrowCount();
    harness->Registry.Deliver(g_Bus, DYNAMIC_PATTERN_CHANNEL, file.get(), size);
    Check(std::memcmp(file.get(), data, size) == 0);
    Check(GetLiveObjectCount() == live);
    Check(g_Bus->ThrowCount() - throwsBefore <= size / sizeof(DynamicPatternRecord));
    return 0;
}
