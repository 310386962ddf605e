// A configuration switch beside the work of the bus it replaces: while later model instances are
// prepared, committed and dropped again (a switch and its roll-back), queries of the current
// instance and Uid look-ups go on from other threads and every one succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HostServices.h"
#include "ModelBus.h"
#include "Uid.h"

namespace {

using namespace ModelSample;

// Query 1 finds a record of THINGS by the key given as parameter 0 and returns its tags.
const Json QUERY = {
    {{"id", 1},
     {"parameterCount", 1},
     {"chain", Json::array({{{"collection", THINGS}, {"kind", 1}, {"value", {{"index", 0}}}}})},
     {"columns", Json::array({TAGS})}}};
// Makes each look-up of field 6 yield a new UPID, so the look-ups depend on the dispositions that
// the switch exchanges.
const Json RENEW = {{{"eventId", "0x30000012"}, {"items", Json::array({{{"field", 6}, {"flags", "0x08"}}})}}};

class ModelSwitch : public ModelBusTest {};

TEST_F(ModelSwitch, QueriesAndUidLookupsRaceASwitch)
{
    ASSERT_EQ(Build(Source(Block({}, QUERY, RENEW))), STATUS_SUCCESS) << TraceLog();
    ASSERT_EQ(StoreRecord(THINGS, 1, {}), STATUS_SUCCESS);
    IObject *service = nullptr;
    ASSERT_EQ(UidFactory(nullptr, &service), STATUS_SUCCESS);
    UidState *uids = nullptr;
    ASSERT_EQ(QueryInterfaceAs(service, &uids), STATUS_SUCCESS);
    service->Release();
    SituationalModel *model = Model();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        // t is captured by value, because the loop goes on and ends while the thread still runs;
        // the rest outlives the threads.
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; !stop.load(); i++) {
                const uint64_t key = i % 2; // a record and an absent one
                const QueryValue value{&key, sizeof(key)};
                const uint16_t id = 1;
                IResultSet *result = nullptr;
                HostServices::CreateInstance(Context(), CLSID_ResultSet, IID_IResultSet,
                                             reinterpret_cast<void **>(&result));
                // An absent record counts as a success with no rows, so both keys must pass.
                failures += QV_FAILED(model->Query(&id, 1, &value, 0, result)) ? 1 : 0;
                result->Release();
                uint64_t upid = 0;
                // Thread 0 asks for even ids and thread 1 for odd ones (i = 3 gives 6 and 7), so
                // they do not share an id.
                failures +=
                    QV_FAILED(uids->GetUidForId(F_PROCESS, E_PROCESS, i * 2 + uint64_t(t), &upid)) ? 1 : 0;
            }
        });
    }
    const SMConfig &block = ModelBlock();
    for (int round = 0; round < 20; round++) {
        // Contexts 0x1000 to 0x1013 serve as registry keys, one per round, so each round makes a
        // new instance.
        auto *context = reinterpret_cast<ComponentContext *>(uintptr_t(0x1000 + round));
        IObject *object = nullptr;
        ASSERT_EQ(SituationalModelFactory(context, &object), STATUS_SUCCESS);
        auto *later = dynamic_cast<SituationalModel *>(object);
        ASSERT_EQ(later->PrepareSetConfiguration(&block, sizeof(block), context, Bus()), STATUS_SUCCESS);
        later->SetConfiguration(&block, sizeof(block), context);
        // Drops the last reference: the instance detaches from the Uid service while the threads
        // are still asking it.
        later->Release();
    }
    // The threads loop until this is set, so it has to come before the joins.
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Released after the joins, since both threads use it to the end.
    uids->Release();
    EXPECT_EQ(failures.load(), 0u) << TraceLog();
}

} // namespace
