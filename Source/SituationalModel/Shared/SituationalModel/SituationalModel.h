// The situational model (class 0x800003ED, restricted): a short-term model of the host in records
// of the storage manager, one collection per kind of thing, laid out by its configuration block
// (SMConfig). Every ComponentContext (every bus) has its own instance, prepared and committed with
// that bus's configuration; the records live in the storage manager's stores, which the instance of
// a later bus opens again by GUID and finds as they were.
//
// Besides its public views (IConfigurable2, the query interface 2001) the model has an internal
// view for its receiver, rollups and enhancer, which find the instance of their context with Find.
// While an instance lives the Uid service lives; the committed instance supplies its field
// dispositions. Queries and receivers read the committed state without a lock: a bus commits its
// instance before the bus is activated and before any event is thrown on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ComponentContracts.h"
#include "ISituationalModelQuery.h"
#include "ListEntry.h"
#include "SMCache.h"
#include "SMConfigFormat.h"
#include "SMHandleTable.h"
#include "SMState.h"
#include "SMTranslation.h"
#include "StorageManager.h"
#include "UidSeams.h"

class IEvent;
class IEventBus;
class SituationalModel;

STATUS SituationalModelFactory(ComponentContext *owner, IObject **object);

// What a rollup query reads besides its chain: the event keys of kind 2 come from.
struct RollupQueryInput {
    IEvent *Event;
    IEventBus *Bus;
    std::span<const SMValueReference> Chain;
    std::span<const ConfigGuid> Columns;
};

class SituationalModel : public Implements<IConfigurable2, ISituationalModelQuery>,
                         public UidDispositionSource {
public:
    explicit SituationalModel(ComponentContext *owner);
    // Registers the instance under its owner and attaches it to the Uid service.
    STATUS Initialize();

    STATUS QueryInterface(uint32_t interfaceId, void **object) override
    {
        return FindInterface(interfaceId, object, STATUS_NOT_SUPPORTED);
    }

    // IConfigurable2
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    STATUS AbortSetConfiguration() override;

    // ISituationalModelQuery
    STATUS Query(const uint16_t *queryId, uint32_t valueCount, const QueryValue *values, uint32_t mode,
                 IResultSet *result) override;

    // UidDispositionSource: a linear search of the committed UID dispositions; "SM Config not
    // ready" and 0xC00000AB without one, STATUS_NOT_FOUND for a field without.
    STATUS GetFieldDisposition(uint16_t fieldId, uint32_t eventId, uint16_t *flags) override;

    // The internal view.
    // The instance registered under the context with a new reference, or null.
    static SituationalModel *Find(ComponentContext *context);
    const SMConfig *ActiveConfig() const;
    // The committed state (null without one): its layouts of record dispositions.
    const SMState *ActiveState() const { return Active(); }
    const SMTranslation *ActiveTranslation() const;
    // SM_INVALID_HANDLE (logged) for a collection the handle table lacks, also without configuration.
    uint32_t GetCollectionHandle(const GUID &collection) const;
    // The collection with a new reference, null for a handle beyond the table.
    ICollection *GetCollection(uint32_t handle) const;
    // The rollup query: the chain's keys of kind 2 come from the event (Queries).
    STATUS RollupQuery(const RollupQueryInput &input, IResultSet *result);
    // The tag cache every instance shares (alive while any instance is).
    static SMCache &Cache();

    // The id class of the field in the bus's manifest ("Couldn't get field data.", 0xC0000001).
    static STATUS GetIdClass(IEventBus *bus, uint16_t fieldId, uint16_t *idClass);

protected:
    ~SituationalModel() override;

private:
    friend class ModelRegistry;
    friend STATUS SituationalModelFactory(ComponentContext *owner, IObject **object);
    friend class QueryRun;

    SMState *Active() const { return m_Active.load(std::memory_order_acquire); }

    // The registry's entry: the list link first, then the instance and the context it serves.
    struct RegistryEntry {
        LIST_ENTRY Link;
        SituationalModel *Model;
        ComponentContext *Key;
    };
    // Under the registry's lock: the instance registered under the context with a new reference.
    static SituationalModel *FindLocked(ComponentContext *context);

    std::atomic<SMState *> m_Active{nullptr};
    SMState *m_Prepared = nullptr;
    RegistryEntry m_Entry;
    bool m_Registered = false;
    bool m_Attached = false;
};

// The class factory: the instance registered under the context with one more reference, else a
// new one ("Failed allocation of SituationalModel", 0xC000009A; "SM Initialized failed with
// status:%!STATUS!" when the shared state cannot be made).
STATUS SituationalModelFactory(ComponentContext *owner, IObject **object);
