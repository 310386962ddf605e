// What the filters' tests share: a fixture over the event-record configuration (a stand-in bus
// compiled with the filter blocks under test, real event records, real tag sets and result sets
// made through a test component manager, a trace log per test, no object outliving a test), and a
// stand-in of the situational model's queries that answers from a table, fills real result sets
// through their builder as the model does, and counts the queries it is asked.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ConfigBlockCheck.h"
#include "EventTestSupport.h"
#include "ICorrelatorQuery.h"
#include "ISituationalModelQuery.h"
#include "TestComponentManager.h"

using TagList = std::vector<TagValue>;

// How the model stand-in answers one query id.
struct ModelAnswer {
    std::optional<TagList> Tags = std::nullopt; // a tags cell, its collection owned by the row
    std::optional<std::vector<uint8_t>> Bytes =
        std::nullopt; // a cell of these bytes instead; neither: no row
    uint32_t Rows = 1;
    uint32_t Columns = 1;
};

class CountingModel : public Implements<ISituationalModelQuery> {
public:
    CountingModel() : ObjectBase(nullptr) {}

    // An id without an answer: 0xC00000EF, as the model answers a query it is not configured for.
    STATUS Query(const uint16_t *queryId, uint32_t valueCount, const QueryValue *values, uint32_t mode,
                 IResultSet *result) override;

    std::map<uint16_t, ModelAnswer> Answers;
    std::map<uint16_t, int> Calls;
    std::vector<std::vector<uint8_t>> Values; // the key values of the last query
};

// The correlators' query interface (class 0x402, interface 33000) answering from canned instances,
// as the correlator manager answers: a key without an instance gives 0xC0000225 (an exists query
// then reports 0), data buffers come from the pool under "Mf20" and belong to the caller. Keys are
// matched by their bytes.
class CannedCorrelators : public Implements<ICorrelatorQuery> {
public:
    CannedCorrelators() : ObjectBase(nullptr) {}

    struct Instance {
        uint16_t State = 0;
        std::map<uint32_t, uint64_t> Accumulators;
        // (data index, dimension) -> (field type, bytes)
        std::map<std::pair<uint32_t, uint32_t>, std::pair<uint16_t, std::vector<uint8_t>>> Data;
    };
    // (container id, key bytes) -> instance
    std::map<std::pair<uint64_t, std::vector<std::vector<uint8_t>>>, Instance> Instances;

    STATUS GetCorrelatorState(DispatchContext *context, uint64_t containerId, uint16_t indexSpecification,
                              uint16_t keyCount, const CorrelatorKey *keys, uint16_t *state) override;
    STATUS GetCorrelatorAccumulator(DispatchContext *context, uint64_t containerId,
                                    uint16_t indexSpecification, uint16_t keyCount, const CorrelatorKey *keys,
                                    uint32_t accumulator, uint64_t *value) override;
    STATUS GetCorrelatorDataDimension(DispatchContext *context, uint64_t containerId,
                                      uint16_t indexSpecification, uint16_t keyCount,
                                      const CorrelatorKey *keys, uint32_t dataIndex, uint32_t dimension,
                                      uint16_t *fieldType, void **buffer, uint32_t *size) override;
    STATUS CorrelatorExists(DispatchContext *context, uint64_t containerId, uint16_t indexSpecification,
                            uint16_t keyCount, const CorrelatorKey *keys, uint8_t *exists) override;

private:
    const Instance *Find(uint64_t containerId, uint16_t keyCount, const CorrelatorKey *keys) const;
};

// A private collection of the tags, with one reference for the caller.
ITagCollection *NewCollection(const TagList &tags);

// The values of an event of type E_EVERY_KIND; the optional fields are set when given.
struct FilterEventValues {
    uint64_t Time = 1;
    uint32_t U32 = 0x01020304;
    uint16_t U16 = 2;
    uint8_t U8 = 3;
    std::u16string Text = u"cmd";
    std::vector<uint8_t> Buffer = {9, 8, 7};
    std::optional<std::vector<uint8_t>> Buffer16;
    std::optional<TagList> Tags;
    bool NullTags = false; // the tags field set to a null collection
};

class FilterTest : public EventRecordTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Compiles a configuration with one filter of the class and block and keeps its bus (each
    // filter's block lives as long as the test); the block inside the configuration.
    std::span<const uint8_t> Compile(const char *className, uint32_t classId, const Json &block);
    // The configuration blob of the bus compiled last.
    ConfigBlobRange Blob();
    // Keeps the object until the test's end, when its last reference must go.
    void Hold(IObject *object) { m_Objects.push_back(object); }
    // A completed event of the values; the caller releases it.
    IEvent *Event(const FilterEventValues &values);
    // Evaluates the filter once on a new event of the values.
    uint8_t Evaluate(IFilter *filter, const FilterEventValues &values = {});

    TestComponentManager *m_Manager = nullptr;
    CountingModel *m_Model = nullptr;
    StandInBus *m_Filters = nullptr; // the bus compiled last

private:
    std::vector<std::unique_ptr<StandInBus>> m_Buses;
    std::vector<IObject *> m_Objects;
};
