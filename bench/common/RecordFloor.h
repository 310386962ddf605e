// The least the object model asks of every event record, with nothing else: the record allocated
// from the pool and counted live, QueryInterface's reference taken and the creator's dropped (as a
// class factory hands an object out), the completion's reference and the producer's release, and
// the bus's release that destroys it: one allocation and seven locked operations. A benchmark that
// does its reference work inside RecordLifecycle measures the floor under the ratio of a path that
// makes one record.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "ObjectBase.h"

struct FloorValues {
    uint64_t Field[8];
};

class FloorRecord : public Implements<IFilter> {
public:
    FloorRecord() : ObjectBase(nullptr) {}
    uint8_t Evaluate(DispatchContext *, IEvent *) override { return 1; }
    FloorValues Values{};
};

// Runs work(record) while a record lives; false when the pool refused it.
template <class Work> bool RecordLifecycle(Work work)
{
    auto *made = new FloorRecord();
    if (made == nullptr) {
        return false;
    }
    IFilter *record = nullptr;
    QueryInterfaceAs(made, &record);
    made->Release();
    work(made);
    record->AddRef();
    record->Release();
    record->Release();
    return true;
}
