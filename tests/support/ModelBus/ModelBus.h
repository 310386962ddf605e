// The situational model's test setting: a real event bus built from a ModelSample source over a
// module of the real classes (event bus, event record, model, receiver, result set, Uid service,
// tag set, pass filter, enhancer) and a recorder that keeps a copy of every event routed to it,
// committed and activated as the configuration manager does it, with the real settings store in a
// private install root for the Uid service. Each test ends with the bus retired and checks that no
// object and no model buffer outlived it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ConfigSample.h"
#include "IComponentManager.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "ISituationalModelQuery.h"
#include "ITagSet.h"
#include "ModelSample.h"
#include "RealBus.h"
#include "SituationalModel.h"
#include "TraceLogTest.h"

// A copy of an event the recorder received: each field of its type that the event carries.
struct RecordedEvent {
    uint32_t EventId = 0;
    // Scalars as their bytes, strings as UTF-16 bytes, buffers as their bytes.
    std::map<uint16_t, std::vector<uint8_t>> Values;
    std::map<uint16_t, std::vector<TagValue>> Tags;

    bool Has(uint16_t field) const { return Values.contains(field) || Tags.contains(field); }
    // A scalar zero-extended (0 when absent).
    uint64_t U64(uint16_t field) const;
    std::u16string Text(uint16_t field) const;
    std::vector<TagValue> TagsOf(uint16_t field) const;
};

// One row of a result set: per column its bytes, or the tags of a tags cell; absent cells empty.
struct ResultRow {
    std::vector<std::vector<uint8_t>> Cells;
    std::vector<std::vector<TagValue>> Tags;
};

class ModelBusTest : public TraceLogTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds, commits and activates a bus from the source; the status of the first step that fails.
    STATUS Build(const Json &source);
    // The same from a compiled blob (which a test may have damaged).
    STATUS BuildFromBlob(const std::vector<uint8_t> &stored);
    // The block of the model singleton in a fixed-up copy of a compiled blob.
    static const SMConfig &ModelBlockOf(const ConfigRoot &root);
    // Retires the bus (also done by TearDown).
    void Retire();

    IEventBus *Bus() const { return m_Real.Bus(); }
    ComponentContext *Context() const { return m_Real.Context(); }
    // The bus's model instance (the fixture holds a reference until Retire).
    SituationalModel *Model();

    // A completed event record; null (and a test failure) when the record refuses the fields.
    IEvent *MakeEvent(uint32_t eventId, const FieldPair *fields);
    // MakeEvent, then a synchronous throw on the bus.
    void Throw(uint32_t eventId, const FieldPair *fields);
    std::vector<RecordedEvent> Recorded();

    // Writes a new record straight into a collection of the model: the index and the attributes
    // given (GUID text, bytes); the status of the write.
    STATUS StoreRecord(const char *collection, uint64_t index,
                       const std::vector<std::pair<const char *, std::vector<uint8_t>>> &attributes);
    // Whether a collection holds a record of that index.
    bool HasRecord(const char *collection, uint64_t index);
    // How many records a collection holds.
    size_t RecordCount(const char *collection);
    // The model block of the bus built last.
    const SMConfig &ModelBlock() const { return ModelBlockOf(m_Real.Root()); }
    // An attribute of the record of that index as stored (empty: no record or no value).
    std::vector<uint8_t> StoredValue(const char *collection, uint64_t index, const char *attribute);

    // A tag collection holding the tags, with a reference the fixture drops at the end.
    ITagCollection *Tags(const std::vector<TagValue> &tags);
    // A new result set made under the bus's context, with a reference the caller drops.
    IResultSet *NewResultSet();
    // Runs query 2001 of the model with u64 values; the rows read out.
    STATUS Query(uint16_t queryId, const std::vector<uint64_t> &values, std::vector<ResultRow> *rows);
    static std::vector<ResultRow> Rows(IResultSet *result);

private:
    int32_t m_LiveAtStart = 0;
    RealBus m_Real;
    SituationalModel *m_Model = nullptr;
    std::vector<IObject *> m_Held;
};

// An attribute of the record of that index in the collection as stored (empty: no record or no
// value); the index is written as the collection's index attribute takes it.
std::vector<uint8_t> StoredValueIn(ICollection *collection, uint64_t index, const char *attribute);

// A u64 value as query values and literals take it.
std::vector<uint8_t> BytesOfU64(uint64_t value);
