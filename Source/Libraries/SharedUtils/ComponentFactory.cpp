/*
 * Keeps the process-wide list of shared component instances under one re-entrant lock. A factory
 * holds SharedInstanceLock while it looks for a live instance by key and scope and, if there is
 * none, adds the slot of a new one. The instance's destructor or the end of its context takes the
 * slot out again.
 */
#include "ComponentFactory.h"

#include "ReentrantMutex.h"

namespace ComponentFactoryDetail {
namespace {
ReentrantMutex g_Lock = REENTRANT_MUTEX_INITIALIZER;
LIST_ENTRY g_Instances = {&g_Instances, &g_Instances};

void Unlink(SharedInstanceSlot *slot)
{
    RemoveEntryList(&slot->Link);
    // Marks the slot as unlisted, so a destructor that runs after ForgetContextInstances does not
    // remove it a second time.
    InitializeListHead(&slot->Link);
}
} // namespace

SharedInstanceLock::SharedInstanceLock()
{
    AcquireReentrantMutex(&g_Lock);
}

SharedInstanceLock::~SharedInstanceLock()
{
    ReleaseReentrantMutex(&g_Lock);
}

IObject *ReferenceSharedInstance(const void *key, ComponentContext *scope)
{
    for (LIST_ENTRY *entry = g_Instances.Flink; entry != &g_Instances; entry = entry->Flink) {
        // The cast relies on Link being the slot's first member.
        auto *slot = reinterpret_cast<SharedInstanceSlot *>(entry);
        // An instance whose last reference is gone is still listed until its destructor, which
        // waits for this lock, forgets it.
        if (slot->Key == key && slot->Scope == scope && slot->Object->TryAddRef()) {
            return slot->Object;
        }
    }
    return nullptr;
}

void RememberSharedInstance(SharedInstanceSlot *slot)
{
    InsertTailList(&g_Instances, &slot->Link);
}

void ForgetSharedInstance(SharedInstanceSlot *slot)
{
    SharedInstanceLock lock;
    if (!IsListEmpty(&slot->Link)) {
        Unlink(slot);
    }
}
} // namespace ComponentFactoryDetail

void ForgetContextInstances(ComponentContext *context)
{
    using namespace ComponentFactoryDetail;
    if (context == nullptr) {
        return;
    }
    SharedInstanceLock lock;
    for (LIST_ENTRY *entry = g_Instances.Flink; entry != &g_Instances;) {
        auto *slot = reinterpret_cast<SharedInstanceSlot *>(entry);
        // Advance before Unlink, which links the slot to itself and would trap the loop there.
        entry = entry->Flink;
        if (slot->Scope == context) {
            Unlink(slot);
        }
    }
}
