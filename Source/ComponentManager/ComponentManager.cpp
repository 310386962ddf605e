/*
 * Keeps a tree of modules shared by all configurations and builds, for each configuration, a
 * context that maps class ids to a module and an index in its class list. Creating the manager
 * registers the built-in module first and publishes the manager afterwards. InitializeComponents
 * then takes one module reference per configuration record that is not skipped,
 * CreateInstanceWithLicense looks a class up in the context and calls the module's create routine,
 * and UninitializeComponents gives the references back. Contexts hold plain pointers into the
 * modules tree, so a module record must outlive the contexts that reference it.
 */
#include "ComponentManager.h"

#include <span>

#include "ComponentFactory.h"
#include "ConfigBlob.h"
#include "GenericAvlTable.h"
#include "HostServices.h"
#include "ReentrantMutex.h"
#include "Rtl.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_COMPONENT_MANAGER = PoolTag("QVCm");
constexpr USHORT MAX_MODULE_NAME_LENGTH = 32;

enum ModuleFlags : ULONG {
    // Set only by AddBuiltInModule. Records made by ReferenceModule start with no flags, which is
    // how AddConfigModule and DropModule tell them apart.
    MODULE_LOADED = 0x01,
    // The built-in module: asked CanUnloadNow when its last configuration lets go of it.
    MODULE_UNLOAD_CHECK = 0x02,
};

// An element of the modules tree, keyed by its name without regard to case.
struct ModuleRecord {
    ANSI_STRING Name; // its buffer belongs to the record
    ULONG Flags;
    LONG ReferenceCount; // configurations that use it
    uint32_t *ClassIds;  // the class list, in table order
    ULONG ClassCount;
    ModuleCreateInstanceRoutine CreateInstance;
    ModuleCanUnloadNowRoutine CanUnloadNow;
};

// An element of a context's classes tree, keyed by class id.
struct ClassEntry {
    uint32_t ClassId;
    // Passed to the module's create routine in place of the class id, so it must follow the order
    // of the module's own class table.
    ULONG Index; // in the module's class list
    ModuleRecord *Module;
};

void *AllocateTreeNode(GenericAvlTable *, uint32_t size)
{
    return AllocatePool(PagedPool, size, POOL_TAG_COMPONENT_MANAGER);
}

void FreeTreeNode(GenericAvlTable *, void *node)
{
    FreePool(node, POOL_TAG_COMPONENT_MANAGER);
}

GENERIC_COMPARE_RESULTS CompareModules(GenericAvlTable *, const void *first, const void *second)
{
    LONG order = RtlCompareString(&static_cast<const ModuleRecord *>(first)->Name,
                                  &static_cast<const ModuleRecord *>(second)->Name, true);
    return order < 0 ? GenericLessThan : order > 0 ? GenericGreaterThan : GenericEqual;
}

// Compares instead of subtracting because the ids are unsigned: 1 against 0xFFFFFFFF is less,
// while the difference would wrap round to 2.
GENERIC_COMPARE_RESULTS CompareClasses(GenericAvlTable *, const void *first, const void *second)
{
    uint32_t a = static_cast<const ClassEntry *>(first)->ClassId;
    uint32_t b = static_cast<const ClassEntry *>(second)->ClassId;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}
} // namespace

// One configuration's classes, and the module records it holds a reference on (one per module
// record of the configuration, so each is dropped as often as it was taken).
struct ComponentContext {
    GenericAvlTable Classes;
    ULONG ModuleCount;
    ModuleRecord **Modules; // room for every module record of the configuration
};

namespace {
// Owns the modules tree and every record in it. A context is owned by the caller of
// InitializeComponents, who returns it through UninitializeComponents.
class ComponentManager final : public Implements<IComponentManager> {
public:
    ComponentManager();
    ~ComponentManager() override;

    STATUS AddBuiltInModule(const BuiltInModule &module);
    // The token is the manager's own address. CreateComponentManagerForModule hands it to its
    // caller, and CreateInstanceWithLicense demands it for restricted classes.
    ComponentToken Token() const { return this; }

    STATUS InitializeComponents(const ConfigRoot *root, ComponentContext **context) override;
    void UninitializeComponents(ComponentContext *context) override;
    STATUS CreateInstanceWithLicense(ComponentToken token, ComponentContext *context, uint32_t classId,
                                     uint32_t interfaceId, void **object) override;

private:
    STATUS AddConfigModule(ComponentContext *context, const ConfigModuleRecord &record, bool onlyModule);
    STATUS ReferenceModule(const ANSI_STRING &name, const ANSI_STRING &suffix, USHORT length,
                           ModuleRecord **module);
    STATUS AddClasses(ComponentContext *context, const ConfigModuleRecord &record, ModuleRecord *module);
    void DropModule(ModuleRecord *module);
    void RemoveModule(ModuleRecord *module);

    // Guards the modules tree and every context while it is built or freed.
    ReentrantMutex m_Mutex;
    GenericAvlTable m_Modules;
    // Points at the record inside m_Modules, not at a separate copy. AddConfigModule reads its
    // name without a null check, so AddBuiltInModule must have succeeded before any configuration
    // is initialised.
    ModuleRecord *m_BuiltIn = nullptr;
};

ComponentManager::ComponentManager()
{
    InitializeReentrantMutex(&m_Mutex);
    RtlInitializeGenericTableAvl(&m_Modules, CompareModules, AllocateTreeNode, FreeTreeNode, nullptr);
}

ComponentManager::~ComponentManager()
{
    // The manager is withdrawn before its modules are torn down, so that it is not still published
    // while its tree is being emptied.
    WithdrawComponentManager(this);
    // Each removal changes the tree, so the enumeration restarts from the first element every time
    // until none is left.
    while (void *module = RtlEnumerateGenericTableAvl(&m_Modules, true)) {
        RemoveModule(static_cast<ModuleRecord *>(module));
    }
    DestroyReentrantMutex(&m_Mutex);
}

// Builds the built-in record from converted and copied data, so the record owns its name buffer
// and class id array. On failure, whatever was allocated so far is freed here, because no record
// has taken ownership yet.
STATUS ComponentManager::AddBuiltInModule(const BuiltInModule &module)
{
    UNICODE_STRING serviceName;
    RtlInitUnicodeString(&serviceName, module.ServiceName);
    ANSI_STRING name{};
    STATUS status = RtlUnicodeStringToAnsiString(&name, &serviceName, true);
    // Only the out-of-memory status is translated; other conversion failures reach the caller
    // unchanged.
    if (status == STATUS_NO_MEMORY) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Couldn't allocate service name");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Couldn't convert service name to ansi: %!STATUS!",
                 status);
        return status;
    }
    auto *classIds = static_cast<uint32_t *>(
        AllocatePool(PagedPool, module.Classes.size() * sizeof(uint32_t), POOL_TAG_COMPONENT_MANAGER));
    if (classIds == nullptr) {
        RtlFreeAnsiString(&name);
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Cannot allocate memory for the ECB classes.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (size_t i = 0; i < module.Classes.size(); i++) {
        classIds[i] = module.Classes[i].ClassId;
    }
    // The reference count starts at 0 because only configurations are counted. The loaded flag,
    // not the count, keeps this record in the tree.
    ModuleRecord record = {name,
                           MODULE_LOADED | MODULE_UNLOAD_CHECK,
                           0,
                           classIds,
                           ULONG(module.Classes.size()),
                           module.CreateInstance,
                           module.CanUnloadNow};
    // The tree copies the record into a node of its own. From here on the node owns the name
    // buffer and the class ids, and RemoveModule frees them.
    m_BuiltIn = static_cast<ModuleRecord *>(
        RtlInsertElementGenericTableAvl(&m_Modules, &record, sizeof(record), nullptr));
    if (m_BuiltIn == nullptr) {
        FreePool(classIds, POOL_TAG_COMPONENT_MANAGER);
        RtlFreeAnsiString(&name);
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Cannot insert the ECB module into the Modules Tree.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

STATUS ComponentManager::InitializeComponents(const ConfigRoot *root, ComponentContext **context)
{
    *context = nullptr;
    ReentrantMutexHolder hold(&m_Mutex);
    std::span<const ConfigModuleRecord> modules = ConfigModules(*root);
    // Only an empty list is refused. A list made up entirely of skipped records passes and yields
    // a context without classes, in which every lookup gives STATUS_NOINTERFACE.
    if (modules.empty()) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Failure initializing components: there are no modules in the configuration.");
        return STATUS_INVALID_PARAMETER;
    }
    // The context and its module array share one block, so a single FreePool releases both. With
    // three records, three pointers follow the structure, which is enough because each record adds
    // at most one entry.
    auto *created = static_cast<ComponentContext *>(
        AllocatePool(PagedPool, sizeof(ComponentContext) + modules.size() * sizeof(ModuleRecord *),
                     POOL_TAG_COMPONENT_MANAGER));
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Failure initializing components: cannot allocate memory for the configuration.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlInitializeGenericTableAvl(&created->Classes, CompareClasses, AllocateTreeNode, FreeTreeNode, nullptr);
    created->ModuleCount = 0;
    created->Modules = reinterpret_cast<ModuleRecord **>(created + 1);

    STATUS status = STATUS_SUCCESS;
    for (const ConfigModuleRecord &record : modules) {
        if (record.Kind != CONFIG_MODULE_KIND_SKIP) {
            // Skipped records still count towards the size: one usable record beside a skipped one
            // is not the only module, so it keeps its suffix unless it names the built-in module.
            status = AddConfigModule(created, record, modules.size() == 1);
            if (QV_FAILED(status)) {
                break;
            }
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Failed to initialize components configuration: %!STATUS!. Uninitializing...", status);
        // The partly built context is already consistent: its tree is initialised and ModuleCount
        // covers just the references taken. The call takes m_Mutex again while it is held here,
        // which needs the mutex to be reentrant.
        UninitializeComponents(created);
        return status;
    }
    *context = created;
    return STATUS_SUCCESS;
}

STATUS ComponentManager::AddConfigModule(ComponentContext *context, const ConfigModuleRecord &record,
                                         bool onlyModule)
{
    ANSI_STRING name = ModuleName(record);
    ANSI_STRING suffix = ModuleNameSuffix(record);
    // The program's own module, or the only one listed, goes by its name alone.
    ANSI_STRING appended = suffix;
    if (onlyModule || RtlEqualString(&name, &m_BuiltIn->Name, true)) {
        appended = ANSI_STRING{0, 0, nullptr};
    }
    USHORT length = 0;
    // The lengths are USHORT, so a plain sum could wrap and slip under the limit: 65535 + 2 would
    // become 1. The checked add fails instead.
    STATUS status = RtlUShortAdd(name.Length, appended.Length, &length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Error calculating module name length: %!STATUS!",
                 status);
        return status;
    }
    // This bound protects the fixed buffer in ReferenceModule. A name of 20 bytes with a suffix of
    // 12 gives 32 and passes; one more byte is refused.
    if (length > MAX_MODULE_NAME_LENGTH) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Module name too long (%d / %d)", length,
                 MAX_MODULE_NAME_LENGTH);
        return STATUS_NAME_TOO_LONG;
    }
    ModuleRecord *module = nullptr;
    status = ReferenceModule(name, appended, length, &module);
    if (QV_FAILED(status)) {
        return status;
    }
    // Recorded before the classes are added, so that if AddClasses fails, UninitializeComponents
    // finds the reference and drops it.
    context->Modules[context->ModuleCount++] = module;

    if ((module->Flags & MODULE_LOADED) == 0) {
        // Only the built-in module exists on this platform: any other cannot be loaded.
        status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Cannot load module '%Z': %!STATUS!.", &module->Name,
                 status);
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Cannot load and bind module '%Z': %!STATUS!, unloading...", &module->Name, status);
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Failure initializing components: cannot load and bind module '%Z%Z': %!STATUS!.", &name,
                 &suffix, status);
        // The entry is taken back before the reference is dropped here, otherwise
        // UninitializeComponents would drop it a second time. The traces above come first because
        // DropModule may free the module and its name.
        context->ModuleCount--;
        DropModule(module);
        return status;
    }
    return AddClasses(context, record, module);
}

// The record named name + suffix (length bytes, at most MAX_MODULE_NAME_LENGTH), made (not
// loaded) when the tree has none, with one more reference.
STATUS ComponentManager::ReferenceModule(const ANSI_STRING &name, const ANSI_STRING &suffix, USHORT length,
                                         ModuleRecord **module)
{
    char text[MAX_MODULE_NAME_LENGTH];
    ModuleRecord key{};
    // The key borrows the stack buffer for the lookup. Its maximum length is exactly the combined
    // length, so both parts fit without being cut. The comparison ignores case, so names differing
    // only in case share one record.
    key.Name = ANSI_STRING{0, length, text};
    RtlCopyString(&key.Name, &name);
    RtlAppendStringToString(&key.Name, &suffix);
    *module = static_cast<ModuleRecord *>(RtlLookupElementGenericTableAvl(&m_Modules, &key));
    if (*module == nullptr) {
        // A new record needs a name that outlives this call, so the text moves from the stack to
        // the pool. The string tag matches the release through RtlFreeAnsiString.
        key.Name.Buffer = static_cast<char *>(AllocatePool(PagedPool, length, POOL_TAG_RTL_STRING));
        if (key.Name.Buffer == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Couldn't allocate module name");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(key.Name.Buffer, text, length);
        *module = static_cast<ModuleRecord *>(
            RtlInsertElementGenericTableAvl(&m_Modules, &key, sizeof(key), nullptr));
        if (*module == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                     "Failure initializing components: cannot insert module '%Z' in the Modules Tree.",
                     &key.Name);
            RtlFreeAnsiString(&key.Name);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    (*module)->ReferenceCount++;
    return STATUS_SUCCESS;
}

// Resolves each listed id to its position in the module's class list and enters it in the
// context's tree. It stops at the first failure and leaves the entries already made for
// UninitializeComponents to remove.
STATUS ComponentManager::AddClasses(ComponentContext *context, const ConfigModuleRecord &record,
                                    ModuleRecord *module)
{
    std::span<const ConfigU32> listed = ModuleClassIds(record);
    if (listed.empty()) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Failure initializing components: there are no classes in the module '%Z'.", &module->Name);
        return STATUS_INVALID_PARAMETER;
    }
    for (const ConfigU32 &classId : listed) {
        ClassEntry entry = {classId.Value, 0, module};
        // Linear search for the id. With class ids {0x10, 0x20, 0x30}, 0x30 stops at index 2,
        // while 0x40 runs to index 3, which equals ClassCount and means not implemented.
        while (entry.Index < module->ClassCount && module->ClassIds[entry.Index] != entry.ClassId) {
            entry.Index++;
        }
        if (entry.Index == module->ClassCount) {
            QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                     "Failure initializing components: configuration lists class Id 0x%x which is not "
                     "implemented by the module.",
                     entry.ClassId);
            return STATUS_NOINTERFACE;
        }
        bool isNew = false;
        if (RtlInsertElementGenericTableAvl(&context->Classes, &entry, sizeof(entry), &isNew) == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                     "Failure initializing components: cannot insert a new class in the Classes Tree.");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // An insert that meets an existing key returns the old element and clears isNew. The tree
        // is keyed by class id alone, so a repeat is refused whether it comes from the same module
        // or another one in this configuration.
        if (!isNew) {
            QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                     "Failure initializing components: class 0x%x is already implemented.", entry.ClassId);
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// Releases a complete context or one abandoned halfway through InitializeComponents; null is
// ignored. The context must not be used afterwards, and no lookup may still be running on it,
// since CreateInstanceWithLicense takes no lock.
void ComponentManager::UninitializeComponents(ComponentContext *context)
{
    if (context == nullptr) {
        return;
    }
    ReentrantMutexHolder hold(&m_Mutex);
    ForgetContextInstances(context);
    while (void *element = RtlEnumerateGenericTableAvl(&context->Classes, true)) {
        // The key is copied to the stack because the deletion frees the node that holds the
        // element.
        ClassEntry key = *static_cast<ClassEntry *>(element);
        RtlDeleteElementGenericTableAvl(&context->Classes, &key);
    }
    // Modules are dropped only after the class entries are gone, since those entries point at the
    // module records.
    for (ULONG i = 0; i < context->ModuleCount; i++) {
        DropModule(context->Modules[i]);
    }
    FreePool(context, POOL_TAG_COMPONENT_MANAGER);
}

// A loaded module stays registered when its last configuration lets go, so the built-in one is
// never removed; a record that was never loaded leaves the tree.
void ComponentManager::DropModule(ModuleRecord *module)
{
    // Other references remain, from another configuration or another record of this one. Going
    // from 2 to 1 returns here; going from 1 to 0 continues to the checks below.
    if (--module->ReferenceCount > 0) {
        return;
    }
    if ((module->Flags & MODULE_LOADED) == 0) {
        RemoveModule(module);
    } else if ((module->Flags & MODULE_UNLOAD_CHECK) != 0 && !module->CanUnloadNow()) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Module's '%Z' CanUnloadNow() has returned FALSE.",
                 &module->Name);
    }
}

void ComponentManager::RemoveModule(ModuleRecord *module)
{
    // The name and class id pointers are saved first because the deletion frees the record. Their
    // memory is released only afterwards, since the tree compares names while it searches for the
    // node to delete.
    ANSI_STRING name = module->Name;
    uint32_t *classIds = module->ClassIds;
    RtlDeleteElementGenericTableAvl(&m_Modules, module);
    FreePool(classIds, POOL_TAG_COMPONENT_MANAGER);
    RtlFreeAnsiString(&name);
}

// Finds the class in the caller's context and has its module create the object. The output is null
// on every failure detected here, and after the lookup the module's own status is returned
// unchanged.
STATUS ComponentManager::CreateInstanceWithLicense(ComponentToken token, ComponentContext *context,
                                                   uint32_t classId, uint32_t interfaceId, void **object)
{
    *object = nullptr;
    // The restriction is checked before the context, so a caller with the wrong token gets
    // STATUS_ACCESS_DENIED even when the context is null.
    if (IsRestrictedClass(classId) && token != Token()) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER,
                 "Request for interface 0x%x of the class 0x%x: Access denied.", interfaceId, classId);
        return STATUS_ACCESS_DENIED;
    }
    if (context == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Request for class 0x%x without a component context.",
                 classId);
        return STATUS_INVALID_PARAMETER;
    }
    // A context's classes do not change between its initialisation and its release: no lock.
    ClassEntry key = {classId, 0, nullptr};
    auto *entry = static_cast<ClassEntry *>(RtlLookupElementGenericTableAvl(&context->Classes, &key));
    if (entry == nullptr) {
        return STATUS_NOINTERFACE;
    }
    // The context goes along as the owner of the new instance, and the module receives the index
    // rather than the class id.
    return entry->Module->CreateInstance(context, entry->Index, interfaceId, object);
}
} // namespace

// Creates the manager in two steps that can fail, and sets both outputs only when both succeed. On
// success the caller receives the manager's reference and the token for restricted classes.
STATUS CreateComponentManagerForModule(const BuiltInModule &module, IComponentManager **manager,
                                       ComponentToken *token)
{
    *manager = nullptr;
    *token = nullptr;
    auto *created = new ComponentManager();
    STATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Cannot allocate Component Manager.");
    } else {
        // The built-in module is added before publication, so nobody can find a manager whose
        // m_BuiltIn is still null. This is also why AddBuiltInModule can work without the mutex.
        status = created->AddBuiltInModule(module);
        if (QV_SUCCESS(status) && !PublishComponentManager(created)) {
            QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Component Manager already exists.");
            status = STATUS_ADDRESS_ALREADY_EXISTS;
        }
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMPONENT_MANAGER, "Failed to create Component Manager: %!STATUS!.",
                 status);
        if (created != nullptr) {
            // Releasing the object also cleans up a half-finished creation: the destructor removes
            // whatever modules were added and destroys the mutex.
            created->Release();
        }
        return status;
    }
    *manager = created;
    *token = created->Token();
    return STATUS_SUCCESS;
}
