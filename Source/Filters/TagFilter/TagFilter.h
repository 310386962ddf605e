// The tag filter (class 0x2000409): passes an event when the tag set of its first operand stands in
// the configured relations (equal, subset, superset, a member within limits or none) to the sets of
// the other operands, each taken from an event field, a one-cell situational-model query keyed on
// the event, or tags of the configuration. Relations are tried in order and the first false one
// ends the evaluation; a set that cannot be obtained or compared gives the block's answer on failure.
// Configuration sets are built once and only read after, so dispatch threads evaluate at once.
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "ConfigValueList.h"
#include "IEventBus.h"
#include "ISituationalModelQuery.h"
#include "ITagSet.h"
#include "UnalignedFields.h"

inline constexpr uint16_t TAG_FILTER_CONFIG_VERSION = 2;
inline constexpr uint16_t TAG_FILTER_MIN_OPERANDS = 2;

enum TagFilterOperation : uint16_t {
    TAG_OP_EQUAL = 0,
    TAG_OP_SUBSET = 1,
    TAG_OP_SUPERSET = 2,
    TAG_OP_IN_LIMITS = 3,
    TAG_OP_NOT_IN_LIMITS = 4,
};

// Query value types: an event field id whose value is passed, or the bytes themselves.
inline constexpr uint16_t TAG_QUERY_VALUE_FIELD = 1;
inline constexpr uint16_t TAG_QUERY_VALUE_BYTES = 2;

#pragma pack(push, 1)
struct TagFilterOperand {
    Le16 Operation; // not read for the first operand
    Le16 QueryId;   // 0: none
    Le16 FieldId;   // 0: none
    ConfigPointer<ConfigValueList> Values;
};
struct TagFilterConfig {
    Le16 Version;
    Le16 AnswerOnFailure; // 0 gives 0, anything else 1
    Le16 OperandCount;
    ConfigPointer<TagFilterOperand> Operands;
};
#pragma pack(pop)
static_assert(sizeof(TagFilterOperand) == 14 && sizeof(TagFilterConfig) == 14);

// The block's checks as SetConfiguration runs them, without building anything. With a blob range,
// the operands and every list and value must also lie inside it (the build's check gives one).
STATUS CheckTagFilterConfig(const void *config, size_t size, const ConfigBlobRange *blob);

class TagFilter : public Implements<IConfigurable, IFilter, IReceiveInterface> {
public:
    explicit TagFilter(ComponentContext *owner) : ObjectBase(owner) {}

    // Once: a second block is refused with 0xC000000D.
    STATUS SetConfiguration(const void *config, size_t size) override;
    uint8_t Evaluate(DispatchContext *dispatch, IEvent *event) override;
    // Only the situational model's queries (class 0x800003ED, interface 2001).
    STATUS ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer) override;

protected:
    ~TagFilter() override;

private:
    STATUS RetrieveTagSet(DispatchContext *dispatch, IEvent *event, uint32_t operand, ITagSet **set);
    STATUS RetrieveTagSetByEvent(IEvent *event, uint16_t fieldId, ITagSet **set);
    STATUS RetrieveTagSetByQuery(DispatchContext *dispatch, IEvent *event, const TagFilterOperand &operand,
                                 ITagSet **set);
    // A new set sharing the collection's tags.
    STATUS SetOfCollection(ITagCollection *collection, ITagSet **set);
    STATUS InstantiateConfigTagSet(const TagFilterOperand &operand, ITagSet **set);

    const TagFilterConfig *m_Config = nullptr;
    uint16_t m_OperandCount = 0;
    ITagSet **m_ConfigSets = nullptr; // one slot per operand, set for configuration operands
    ISituationalModelQuery *m_Model = nullptr;
};

// The class factory; 0xC000009A when the filter cannot be allocated.
STATUS TagFilterFactory(ComponentContext *owner, IObject **object);
