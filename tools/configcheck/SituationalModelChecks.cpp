/*
 * Backs the build's check of the situational model's configuration, in two stages. The Check
 * functions run the component's own validation of a block and return a status. The Resolve
 * functions rebuild a ModelView from the context, so a Resolver can follow each reference from the
 * block into the manifest and the translated schema. A Resolver adds one line per problem to the
 * caller's list and carries on, so a single run can show several faults. The model must be found
 * and translated before a collection is looked up, since the schema is known only through that
 * translation.
 */
#include "SituationalModelChecks.h"

#include <cstdio>
#include <set>

#include "ConfigBlob.h"
#include "EventManifest.h"
#include "ISituationalModelQuery.h"
#include "ObjectIds.h"
#include "SMConfigBounds.h"
#include "SMEnhancer.h"
#include "SMTranslation.h"

namespace {

// Writes a GUID in braces and lower-case hexadecimal. The problem lines are compared as text by
// the tests, so a change of case or punctuation here changes what they must expect.
std::string Text(const GUID &guid)
{
    // The text is 38 characters, two braces, four hyphens and 32 digits, so with its terminator it
    // needs 39 of the 40 bytes.
    char text[40];
    const uint8_t *d = guid.Data4;
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6], d[7]);
    return text;
}

// The range covers the whole blob and not just the block, because it is what the validation is
// given to bound the block's references.
BlobRange RangeOf(const BlockCheckContext &context)
{
    return BlobRange(context.Blob.data(), context.Blob.size());
}

// Gives the same whole-blob range from the environment that a Check function receives, so both
// stages validate against the same bounds.
BlobRange RangeOf(const BlockCheckEnvironment &environment)
{
    return BlobRange(environment.Blob.Start(), environment.Blob.Size());
}

// Both CheckModelBlock and ModelView translate through here, so they use the same field sizes and
// agree on which blocks are accepted. The caller owns the translation and must hand it to
// FreeSMTranslation.
STATUS TranslateForCheck(const SMConfig *config, SMTranslation **translation)
{
    return TranslateSMConfig(
        *config, [](uint16_t type) { return GetBaseFieldTypeSize(type); }, translation);
}

// The model's block of the configuration, checked and translated (both null when there is none or
// it is refused).
class ModelView {
public:
    // Looks for the model among the singletons of the configuration instead of taking a block,
    // because the receiver and the enhancers also need the model and are given only their own
    // block.
    explicit ModelView(const BlockCheckContext &context)
    {
        for (const ConfigComponentRecord &singleton : ConfigSingletons(context.Root)) {
            std::span<const uint8_t> block = ComponentBlock(singleton);
            if (singleton.ClassId != CLSID_SituationalModel) {
                continue;
            }
            const auto *config = reinterpret_cast<const SMConfig *>(block.data());
            // The order matters: the block is translated only once its validation has succeeded,
            // as the translation reads the structure that the validation has bounded.
            if (QV_SUCCESS(ValidateSMConfig(config, uint32_t(block.size()), RangeOf(context))) &&
                QV_SUCCESS(TranslateForCheck(config, &m_Translation))) {
                // Set last, so a non-null Config() tells callers that the translation succeeded
                // too. They test Config() alone before using either.
                m_Config = config;
            }
        }
    }
    ~ModelView() { FreeSMTranslation(m_Translation); }
    // The view owns its translation, so a copy would free it a second time.
    ModelView(const ModelView &) = delete;
    ModelView &operator=(const ModelView &) = delete;

    const SMConfig *Config() const { return m_Config; }
    const SMTranslation *Translation() const { return m_Translation; }

    // The record of a collection the handle table opens, or null.
    const RecordDefinition *HandleRecord(const GUID &collection) const
    {
        // Needs a translation, so callers must have seen a non-null Config(). A collection whose
        // store lacks the open flag is treated like an unknown one, as neither can be reached
        // through the handle table.
        const StoreDefinition *store = m_Translation->FindStoreOf(collection);
        if (store == nullptr || (store->Flags & SM_STORE_OPEN_COLLECTIONS) == 0) {
            return nullptr;
        }
        // The store was found by this same GUID, so the collection is expected to be there and its
        // pointer is used without a test.
        return m_Translation->FindCollection(collection)->Record;
    }

private:
    const SMConfig *m_Config = nullptr;
    SMTranslation *m_Translation = nullptr;
};

// Holds the manifest and the model by reference and the problem list by pointer, so it must not
// outlive them. Its methods report a fault where they find it and then return a value that keeps
// later steps from reporting the same fault again.
class Resolver {
public:
    Resolver(const BlockCheckContext &context, const ModelView &model, std::vector<std::string> *problems)
        : m_Manifest(context.Root.Manifest), m_Model(model), m_Problems(problems)
    {}

    void Problem(const std::string &text) { m_Problems->push_back(text); }

    // A field can have an entry in the manifest and still be undefined: an entry with class 0
    // counts as absent.
    bool Defined(uint16_t field) const
    {
        const FIELD_DATA *data = FindFieldData(m_Manifest, field);
        return data != nullptr && data->IdClass != 0;
    }
    // Uses the entry without a null test, so call it only after Defined() has returned true for
    // the field.
    uint16_t TypeOf(uint16_t field) const { return FindFieldData(m_Manifest, field)->FieldType; }

    void FieldDefined(const std::string &where, uint16_t field)
    {
        if (!Defined(field)) {
            Problem(where + " names field " + std::to_string(field) + ", which the manifest does not define");
        }
    }

    // The target must be a field of every event type given.
    void TargetIn(const std::string &where, const std::vector<uint32_t> &events, uint16_t target)
    {
        // With an empty event list nothing is checked, which is the case for an enhancer that has
        // a block but no routes. An event without a type is reported once per target, and the loop
        // goes on to the next event.
        for (uint32_t event : events) {
            const EventTypeEntry *type = FindEventType(m_Manifest, event);
            if (type == nullptr) {
                Problem(where + " builds " + Hex(event) + ", which has no event type");
            } else if (FindEventField(*type, target) == nullptr) {
                Problem(where + " targets field " + std::to_string(target) + ", which " + Hex(event) +
                        " does not hold");
            }
        }
    }

    // Reports a collection that cannot be opened and returns null. Callers pass that null on to
    // Attribute(), which then stays silent.
    const RecordDefinition *Collection(const std::string &where, const GUID &collection)
    {
        const RecordDefinition *record = m_Model.HandleRecord(collection);
        if (record == nullptr) {
            Problem(where + " names collection " + Text(collection) +
                    ", which the handle table does not open");
        }
        return record;
    }

    // Returns true for a null record, because the missing collection has already been reported.
    // True therefore does not mean that the attribute exists, and a caller that reads the record
    // must test it for null as well.
    bool Attribute(const std::string &where, const RecordDefinition *record, const GUID &attribute)
    {
        uint32_t index = 0;
        if (record != nullptr && !FindAttributeIndex(*record, attribute, &index)) {
            Problem(where + " names attribute " + Text(attribute) + ", which its collection does not have");
            return false;
        }
        return true;
    }

    // A chain of value references and the columns read from its last record. Event keys: kind 2
    // items (rollups and enhancers); otherwise kind 1 items index the caller's values.
    void Chain(const std::string &where, std::span<const SMValueReference> chain,
               std::span<const ConfigGuid> columns, bool eventKeys, uint16_t parameterCount)
    {
        // An empty chain has no last record to read columns from, so the check stops here. Having
        // no columns is also a fault, but the chain is still worth checking then.
        if (chain.empty()) {
            Problem(where + " has an empty chain");
            return;
        }
        if (columns.empty()) {
            Problem(where + " reads no column");
        }
        // Holds the record of the item before, against which a chained item's attribute is looked
        // up. It becomes null when that item's collection was not opened, so one bad collection
        // does not also produce attribute problems.
        const RecordDefinition *previous = nullptr;
        for (size_t i = 0; i < chain.size(); i++) {
            const SMValueReference &item = chain[i];
            const std::string at = where + " item " + std::to_string(i);
            const RecordDefinition *record = Collection(at, item.Collection.Get());
            uint16_t value = 0;
            switch (item.Kind) {
            case SM_VALUE_CALLER:
                ReadValueU16(item, &value);
                // A query with one parameter may use caller value 0, and value 1 is reported.
                // Rollups and enhancers have no caller, so there every index is reported.
                if (eventKeys || value >= parameterCount) {
                    Problem(at + " takes caller value " + std::to_string(value) + ", which is not given");
                }
                break;
            case SM_VALUE_FIELD:
                ReadValueU16(item, &value);
                // The field is checked against the manifest even after this problem, so a query
                // that names an undefined event field gets two lines.
                if (!eventKeys) {
                    Problem(at + " takes an event field, which a query has not");
                }
                FieldDefined(at, value);
                break;
            case SM_VALUE_CHAINED:
                // The first item has no earlier record to take its value from. Later ones name an
                // attribute of the previous collection, not of their own, which is why previous is
                // passed and not record.
                if (i == 0) {
                    Problem(at + " is chained but has no record before it");
                } else {
                    Attribute(at, previous, AttributeOfChained(item)->Get());
                }
                break;
            // A literal carries its own value, so there is nothing to resolve beyond its
            // collection.
            case SM_VALUE_LITERAL:
                break;
            default:
                Problem(at + " has value kind " + std::to_string(uint16_t(item.Kind)));
            }
            // Must come after the switch, which still needs the record of the item before.
            previous = record;
        }
        // After the loop previous is the record of the last item. For a chain from links to
        // things, the columns are therefore looked up in things.
        for (const ConfigGuid &column : columns) {
            Attribute(where + " column", previous, column.Get());
        }
    }

    // The field, attribute and parameter specifications of a rollup or an enhancer, whose targets
    // must be fields of the events given.
    void Specifications(const std::string &where, const SMSpecificationLists &lists,
                        const std::vector<uint32_t> &events)
    {
        // The source only has to be defined somewhere in the manifest, while the target must be
        // held by each event type being built.
        for (const SMFieldSpecification &field : FieldSpecifications(lists)) {
            FieldDefined(where + " field specification", field.Source);
            TargetIn(where + " field specification", events, field.Target);
        }
        // Attribute chains take their keys from event fields, hence true and a parameter count of
        // 0.
        for (const SMAttributeSpecification &attribute : AttributeSpecifications(lists)) {
            Chain(where + " attribute specification", SpecificationChain(attribute),
                  SpecificationColumns(attribute), true, 0);
            for (const ConfigU16 &target : SpecificationTargets(attribute)) {
                TargetIn(where + " attribute specification", events, target.Value);
            }
        }
        for (const SMParameterSpecification &parameter : ParameterSpecifications(lists)) {
            const std::string at = where + " parameter specification";
            TargetIn(at, events, parameter.Target);
            // Defined() comes first because TypeOf() needs it. A target outside the manifest
            // counts as no collection here.
            const bool tags =
                Defined(parameter.Target) && (TypeOf(parameter.Target) & FIELD_TYPE_COLLECTION) != 0;
            // For a collection target each value is one tag and must fit in 8 bytes: a length of 8
            // passes and 9 is reported. Other targets get no length check here.
            for (const SMLiteral &value : ParameterValues(parameter)) {
                if (tags && value.Length > sizeof(uint64_t)) {
                    Problem(at + " has a tag of " + std::to_string(uint16_t(value.Length)) + " bytes");
                }
            }
            // A collection may be given no tags and is then simply empty, but a single-valued
            // target needs at least one value.
            if (!tags && parameter.ValueCount == 0) {
                Problem(at + " has no value");
            }
        }
    }

    void CheckFieldDispositions(const std::string &where, const RecordDefinition *record,
                                std::span<const SMFieldDisposition> fields)
    {
        for (const SMFieldDisposition &field : fields) {
            const GUID attribute = field.AttributeId.Get();
            // The null test is not redundant: Attribute() returns true for a null record, and the
            // code below dereferences it.
            if (!Attribute(where, record, attribute) || record == nullptr) {
                continue;
            }
            const uint8_t operation = OperationOf(field);
            const bool tags = attribute == TAGS_ATTRIBUTE_ID;
            // Tells whether the operation takes its operand from an event field. Which operations
            // do so depends on the attribute: union and the removals count only for the tag set,
            // the bit operations only for the others. A counting operation takes none, so its
            // field id is not looked up.
            const bool data = operation == SM_OP_SET || operation == SM_OP_SET_IF_ABSENT ||
                              (tags ? operation == SM_OP_UNION || operation == SM_OP_REMOVE ||
                                          operation == SM_OP_REMOVE_MATCH_GROUP
                                    : operation == SM_OP_OR || operation == SM_OP_AND);
            if (data) {
                FieldDefined(where, field.FieldId);
                // The mismatch is caught both ways: a tag set fed from another type, and another
                // attribute fed from a tag collection. An undefined field was reported just above
                // and is left out because its type cannot be read.
                if (Defined(field.FieldId) && tags != (TypeOf(field.FieldId) == FIELD_TYPE_TAG_COLLECTION)) {
                    Problem(where + " copies field " + std::to_string(uint16_t(field.FieldId)) +
                            (tags ? " into the tag set, which is not a tag collection"
                                  : ", a tag collection, into attribute " + Text(attribute)));
                }
            }
            // The result is ignored because Attribute() has already found this attribute in the
            // same record, so index is set.
            uint32_t index = 0;
            FindAttributeIndex(*record, attribute, &index);
            const AttributeDefinition &stored = record->Attributes[index];
            const bool fixed = stored.Type == ATTRIBUTE_TYPE_FIXED;
            // Counting needs a fixed attribute of exactly 4 bytes. A fixed attribute of 8 bytes is
            // reported although a count would fit in it.
            if ((operation == SM_OP_INCREMENT || operation == SM_OP_DECREMENT) &&
                (!fixed || stored.Size != 4)) {
                Problem(where + " counts in attribute " + Text(attribute) + ", which is not a u32");
            }
            if ((operation == SM_OP_OR || operation == SM_OP_AND) && (!fixed || stored.Size != 8)) {
                Problem(where + " combines bits in attribute " + Text(attribute) + ", which is not a u64");
            }
        }
    }

    // Accepts a null record, which happens when the key is missing or its collection is not
    // opened. The form of the key is still checked then, but not its size.
    void Key(const std::string &where, const SMRecordDisposition &disposition, const RecordDefinition *record)
    {
        const SMValueReference *key = disposition.Key.Get();
        if (disposition.Kind != 1 || key == nullptr ||
            (key->Kind != SM_VALUE_FIELD && key->Kind != SM_VALUE_LITERAL)) {
            Problem(where + " has no key of an event field or a literal");
            return;
        }
        // The first attribute of a record is the index that the key is compared with.
        const AttributeDefinition *index = record != nullptr ? &record->Attributes[0] : nullptr;
        uint16_t field = 0;
        if (key->Kind == SM_VALUE_FIELD && ReadValueU16(*key, &field)) {
            FieldDefined(where + " key", field);
            // The size is looked up only for a defined field, and 0 stands in otherwise. The
            // scalar test below keeps that 0 from being reported as a mismatch.
            const uint32_t size = Defined(field) ? GetBaseFieldTypeSize(TypeOf(field)) : 0;
            const bool scalar = Defined(field) && (TypeOf(field) & FIELD_TYPE_EXTENDED) == 0;
            // Compares sizes only when both sides have a fixed one. For example, a 2-byte field
            // used with an 8-byte index is reported, while a field with an extended type is passed
            // over. Literal keys do not reach this test.
            if (index != nullptr && index->Type == ATTRIBUTE_TYPE_FIXED && scalar && size != index->Size) {
                Problem(where + " keys a " + std::to_string(index->Size) + "-byte index with field " +
                        std::to_string(field) + " of " + std::to_string(size) + " bytes");
            }
        }
    }

    void Dispositions(const SMConfig &config)
    {
        std::span<const SMEventDisposition> dispositions = ConfigDispositions(config);
        // The position goes into the problem line because it is also the number by which a route
        // names the disposition.
        for (size_t i = 0; i < dispositions.size(); i++) {
            const std::string where = "event disposition " + std::to_string(i);
            for (const SMRecordDisposition &disposition : RecordDispositions(dispositions[i])) {
                const SMValueReference *key = disposition.Key.Get();
                // The key carries the collection, so without a key there is no record. Key() then
                // reports the missing key.
                const RecordDefinition *record =
                    key != nullptr ? Collection(where, key->Collection.Get()) : nullptr;
                Key(where, disposition, record);
                // A deletion needs only its key, so its field list is not resolved.
                if (disposition.Type != SM_RECORD_DELETE) {
                    CheckFieldDispositions(where, record, FieldDispositions(disposition));
                }
            }
            for (const SMRollupSpecification &rollup : Rollups(dispositions[i])) {
                // A rollup builds exactly one event, so its targets are checked against that event
                // type alone and not against the event that set it off.
                Specifications(where + " rollup", rollup.Lists, {rollup.EventId});
            }
        }
    }

    void Queries(const SMConfig &config)
    {
        std::set<uint16_t> ids;
        for (const SMQueryDefinition &query : ConfigQueries(config)) {
            const std::string where = "query " + std::to_string(uint16_t(query.QueryId));
            // Insertion fails for an id already seen, so with ids 1, 1 the second query is
            // reported. Id 0 is refused before it is inserted.
            if (query.QueryId == 0 || !ids.insert(query.QueryId).second) {
                Problem(where + " is 0 or given twice");
            }
            Chain(where, QueryChain(query), QueryColumns(query), false, query.ParameterCount);
        }
    }

    void UidDispositions(const SMConfig &config)
    {
        for (const SMUidDisposition &disposition : ConfigUidDispositions(config)) {
            const std::string where = "UID disposition of " + Hex(disposition.EventId);
            if (FindEventType(m_Manifest, disposition.EventId) == nullptr) {
                Problem(where + ": the event has no event type");
            }
            for (const SMUidDispositionItem &item : UidDispositionItems(disposition)) {
                const FIELD_DATA *data = FindFieldData(m_Manifest, item.FieldId);
                // The null test must come first. Both ends of the class range are accepted.
                if (data == nullptr || data->IdClass < ID_CLASS_UPID || data->IdClass > ID_CLASS_PATTERN_ID) {
                    Problem(where + " names field " + std::to_string(uint16_t(item.FieldId)) +
                            ", which no table of the Uid service serves");
                }
            }
        }
    }

    // Reads the translation directly, so it may run only when the model was accepted.
    void Mirrors()
    {
        const StorageDefinition &definition = m_Model.Translation()->Definition;
        for (uint32_t s = 0; s < definition.StoreCount; s++) {
            for (uint32_t c = 0; c < definition.Stores[s]->CollectionCount; c++) {
                const CollectionDefinition &source = definition.Stores[s]->Collections[c];
                // Without a second GUID the collection mirrors nothing.
                if (source.SecondGuid == nullptr) {
                    continue;
                }
                const std::string where = "mirror of " + Text(*source.Guid);
                // The target must also lie in a store that the handle table opens. If it does not,
                // that is the one problem reported and the layouts are not compared.
                const RecordDefinition *target = Collection(where, *source.SecondGuid);
                if (target == nullptr) {
                    continue;
                }
                // Comparing the counts first keeps the loop inside both attribute arrays. The
                // attributes are then compared by position, so the same ones in another order
                // count as a different layout.
                bool same = target->AttributeCount == source.Record->AttributeCount;
                for (uint32_t a = 0; same && a < target->AttributeCount; a++) {
                    const AttributeDefinition &x = source.Record->Attributes[a];
                    const AttributeDefinition &y = target->Attributes[a];
                    same = *x.Guid == *y.Guid && x.Type == y.Type && x.Size == y.Size;
                }
                if (!same) {
                    Problem(where + ": its target's records are laid out otherwise");
                }
            }
        }
    }

private:
    const EventInfoManifest &m_Manifest;
    const ModelView &m_Model;
    std::vector<std::string> *m_Problems;
};

} // namespace

// The translation is made only to learn whether it succeeds, and it is freed before returning.
// ResolveModelBlock makes its own.
STATUS CheckModelBlock(const void *block, size_t size, const BlockCheckEnvironment &environment)
{
    const auto *config = static_cast<const SMConfig *>(block);
    STATUS status = ValidateSMConfig(config, uint32_t(size), RangeOf(environment));
    SMTranslation *translation = nullptr;
    if (QV_SUCCESS(status)) {
        status = TranslateForCheck(config, &translation);
    }
    FreeSMTranslation(translation);
    return status;
}

void ResolveModelBlock(const void *, size_t, const BlockCheckContext &context,
                       std::vector<std::string> *problems)
{
    ModelView model(context);
    // A refused block adds no line here, since CheckModelBlock already returns its failure and
    // there is no schema to resolve against.
    if (model.Config() == nullptr) {
        return;
    }
    Resolver resolver(context, model, problems);
    resolver.Dispositions(*model.Config());
    resolver.Queries(*model.Config());
    resolver.UidDispositions(*model.Config());
    resolver.Mirrors();
}

void ResolveReceiverRoutes(const void *, size_t, const BlockCheckContext &context,
                           std::vector<std::string> *problems)
{
    ModelView model(context);
    // Without a usable model the count is 0, so each route is reported. With two dispositions the
    // values 0 and 1 pass and 2 does not.
    const uint32_t count = model.Config() != nullptr ? uint32_t(model.Config()->DispositionCount) : 0;
    for (const auto &[event, value] : context.Routes) {
        if (value >= count) {
            problems->push_back("the route of " + Hex(event) + " gives event disposition " +
                                std::to_string(value) + ", but the model has " + std::to_string(count));
        }
    }
}

STATUS CheckEnhancerBlock(const void *block, size_t size, const BlockCheckEnvironment &environment)
{
    // Without a block the enhancer is not configured at all (the bus configures only with one).
    if (size == 0) {
        return STATUS_SUCCESS;
    }
    // The bounds check reads the block as an SMEnhancerConfig, so it runs only after the first
    // check has accepted it.
    STATUS status = CheckSMEnhancerConfig(block, size);
    return QV_SUCCESS(status) ? CheckSMEnhancerBounds(static_cast<const SMEnhancerConfig *>(block),
                                                      uint32_t(size), RangeOf(environment))
                              : status;
}

void ResolveEnhancerBlock(const void *block, size_t size, const BlockCheckContext &context,
                          std::vector<std::string> *problems)
{
    // An enhancer left without a block is acceptable only while nothing is routed to it.
    if (size == 0) {
        if (!context.Routes.empty()) {
            problems->push_back("events are routed to it, but it has no block");
        }
        return;
    }
    ModelView model(context);
    const auto *config = static_cast<const SMEnhancerConfig *>(block);
    // This return protects the lookups below: attribute chains search the model's translation,
    // which is null here. Field and parameter specifications need only the manifest, so an
    // enhancer using just those is still checked without a model.
    if (model.Config() == nullptr && config->Lists.AttributeCount != 0) {
        problems->push_back("its attribute specifications need a situational model");
        return;
    }
    // The enhancer adds fields to the events routed to it, so its targets must be held by each of
    // their types. The route values play no part.
    std::vector<uint32_t> events;
    for (const auto &route : context.Routes) {
        events.push_back(route.first);
    }
    Resolver(context, model, problems).Specifications("the enhancer", config->Lists, events);
}
