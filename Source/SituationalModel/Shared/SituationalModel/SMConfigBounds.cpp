/*
 * Walks a configuration block from its root and tests each pointer and count against the blob
 * before following it. Both entry points check the block's size and place first, then let one
 * BoundsWalk descend through the nested lists. The walk shares a single fault slot: the first
 * failure is kept, and from then on List and Bytes answer false, so the loops stop going deeper
 * without error returns of their own. Report turns the slot into the status. A list is tested
 * before its elements are read, and that order must hold for any list added.
 */
#include "SMConfigBounds.h"

#include <algorithm>

#include "SMRecordKeys.h"
#include "Trace.h"

namespace {

// Holds the blob by reference, so the BlobRange must outlive the walk. One object serves one
// check, since nothing resets the fault.
class BoundsWalk {
public:
    explicit BoundsWalk(const BlobRange &blob) : m_Blob(blob) {}

    // The first list found outside the blob, or null.
    const char *Fault() const { return m_Fault; }

    // True only while no fault is recorded, so a true result means this list and every one tested
    // before it fit. Callers that loop over the elements must test it first; for a list whose
    // elements hold nothing to follow, the result can be ignored.
    template <class T> bool List(const ConfigPointer<T> &list, size_t count, const char *what)
    {
        if (m_Fault == nullptr && !m_Blob.HoldsList(list, count)) {
            m_Fault = what;
        }
        return m_Fault == nullptr;
    }

    bool Bytes(const void *bytes, size_t size, const char *what)
    {
        // Zero bytes pass with any pointer, as an empty list does; a null pointer with a nonzero
        // size is a fault.
        if (m_Fault == nullptr && size != 0 && !m_Blob.Holds(bytes, size)) {
            m_Fault = what;
        }
        return m_Fault == nullptr;
    }

    // Records a fault found without a pointer test, such as a block that is too small; an earlier
    // fault is kept.
    void Fail(const char *what)
    {
        if (m_Fault == nullptr) {
            m_Fault = what;
        }
    }

    void Literal(const SMLiteral &literal, const char *what) { List(literal.Bytes, literal.Length, what); }

    // A reference's value by its kind; kinds the model refuses are never read.
    void Reference(const SMValueReference &reference)
    {
        // The kind decides how many bytes the value pointer must cover: a u16, a 16-byte GUID or a
        // literal record. A null value is a fault for these kinds.
        switch (reference.Kind) {
        case SM_VALUE_CALLER:
        case SM_VALUE_FIELD:
            Bytes(reference.Value.Get(), sizeof(uint16_t), "value reference");
            break;
        case SM_VALUE_CHAINED:
            Bytes(reference.Value.Get(), sizeof(ConfigGuid), "chained attribute");
            break;
        case SM_VALUE_LITERAL:
            // Two steps: the literal's length and pointer must lie in the blob before they can be
            // read to test the bytes they describe.
            if (Bytes(reference.Value.Get(), sizeof(SMLiteral), "literal")) {
                Literal(*LiteralOf(reference), "literal bytes");
            }
            break;
        default:
            break;
        }
    }

    void Chain(const ConfigPointer<SMValueReference> &chain, size_t length)
    {
        if (List(chain, length, "chain")) {
            for (const SMValueReference &item : chain.Span(length)) {
                Reference(item);
            }
        }
    }

    void Specifications(const SMSpecificationLists &lists)
    {
        List(lists.Fields, lists.FieldCount, "field specifications");
        if (List(lists.Attributes, lists.AttributeCount, "attribute specifications")) {
            for (const SMAttributeSpecification &attribute : AttributeSpecifications(lists)) {
                Chain(attribute.Chain, attribute.ChainLength);
                List(attribute.Columns, attribute.ColumnCount, "columns");
                // Targets has no count of its own and is read with the column count, so it is
                // tested with the same one: 3 columns need 48 bytes of GUIDs and 3 target ids.
                List(attribute.Targets, attribute.ColumnCount, "column targets");
            }
        }
        if (List(lists.Parameters, lists.ParameterCount, "parameter specifications")) {
            for (const SMParameterSpecification &parameter : ParameterSpecifications(lists)) {
                if (List(parameter.Values, parameter.ValueCount, "parameter values")) {
                    for (const SMLiteral &value : ParameterValues(parameter)) {
                        Literal(value, "parameter value bytes");
                    }
                }
            }
        }
    }

    void Schema(const SMConfig &config)
    {
        // A null schema pointer is no fault here; the walk goes on to the other parts of the
        // block. A schema that is present must fit whole before its store count is read.
        if (config.Schema.Get() == nullptr || !Bytes(config.Schema.Get(), sizeof(SMSchema), "schema")) {
            return;
        }
        const SMSchema &schema = *config.Schema.Get();
        if (!List(schema.Stores, schema.StoreCount, "stores")) {
            return;
        }
        for (const SMStoreEntry &store : SchemaStores(schema)) {
            if (!List(store.Collections, store.CollectionCount, "collections")) {
                return;
            }
            for (const SMCollectionEntry &collection : StoreCollections(store)) {
                // Attributes and sub-collections hold no further pointers, so testing their extent
                // is enough.
                List(collection.Attributes, collection.AttributeCount, "attributes");
                List(collection.SubCollections, collection.SubCollectionCount, "sub-collections");
            }
        }
    }

    void Dispositions(const SMConfig &config)
    {
        if (!List(config.Dispositions, config.DispositionCount, "event dispositions")) {
            return;
        }
        for (const SMEventDisposition &event : ConfigDispositions(config)) {
            if (List(event.Records, event.RecordCount, "record dispositions")) {
                for (const SMRecordDisposition &record : RecordDispositions(event)) {
                    // A key list of a form the receiver refuses is not read: its first key is
                    // still checked, the others only when the count is one the model knows.
                    const size_t keys = std::max<size_t>(RecordKeyCount(record), 1);
                    // Unlike a reference's value, a null key is skipped. Otherwise the whole key
                    // array is tested before any key is read: a key count of 0 still tests one
                    // 28-byte reference, a count of 2 tests 56 bytes.
                    if (record.Key.Get() != nullptr &&
                        Bytes(record.Key.Get(), keys * sizeof(SMValueReference), "key")) {
                        for (const SMValueReference &key : record.Key.Span(keys)) {
                            Reference(key);
                        }
                    }
                    List(record.Fields, record.FieldCount, "field dispositions");
                }
            }
            if (List(event.Rollups, event.RollupCount, "rollups")) {
                // A rollup embeds its specification lists in its own record, so they are readable
                // once the rollup array has passed.
                for (const SMRollupSpecification &rollup : Rollups(event)) {
                    Specifications(rollup.Lists);
                }
            }
        }
    }

    void Queries(const SMConfig &config)
    {
        if (List(config.Queries, config.QueryCount, "queries")) {
            for (const SMQueryDefinition &query : ConfigQueries(config)) {
                Chain(query.Chain, query.ChainLength);
                List(query.Columns, query.ColumnCount, "query columns");
            }
        }
    }

    void UidDispositions(const SMConfig &config)
    {
        if (List(config.UidDispositions, config.UidDispositionCount, "UID dispositions")) {
            for (const SMUidDisposition &disposition : ConfigUidDispositions(config)) {
                List(disposition.Items, disposition.ItemCount, "UID disposition items");
            }
        }
    }

private:
    const BlobRange &m_Blob;
    // Points to one of the string literals passed as what, so it needs no freeing; null means no
    // fault so far.
    const char *m_Fault = nullptr;
};

STATUS Report(const BoundsWalk &walk)
{
    if (walk.Fault() == nullptr) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "SM config list out of bounds: %s", walk.Fault());
    return STATUS_QV_INVALID_CONTENT;
}

} // namespace

STATUS CheckSMConfigBounds(const SMConfig *config, uint32_t size, const BlobRange &blob)
{
    BoundsWalk walk(blob);
    // The size must cover the fixed part, as the walk reads all its fields. A larger size is
    // accepted, but then the full size must lie inside the blob.
    if (size < sizeof(SMConfig)) {
        walk.Fail("configuration block");
    } else if (walk.Bytes(config, size, "configuration block")) {
        // The order of these calls decides which fault is reported when several parts are bad;
        // after a fault the later calls read no further lists.
        walk.Schema(*config);
        walk.Dispositions(*config);
        walk.Queries(*config);
        walk.UidDispositions(*config);
    }
    return Report(walk);
}

STATUS CheckSMEnhancerBounds(const SMEnhancerConfig *config, uint32_t size, const BlobRange &blob)
{
    BoundsWalk walk(blob);
    if (size < sizeof(SMEnhancerConfig)) {
        walk.Fail("configuration block");
    } else if (walk.Bytes(config, size, "configuration block")) {
        // The specification walk is the one rollups use, so both block kinds follow the same
        // rules.
        walk.Specifications(config->Lists);
    }
    return Report(walk);
}
