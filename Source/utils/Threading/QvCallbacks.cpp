#include "QvCallbacks.h"

#include "Pool.h"
#include "QvRundown.h"
#include "QvRwLock.h"
#include "Trace.h"

namespace {
constexpr uint32_t POOL_TAG_CALLBACK_KEY = PoolTag("QVCk");
constexpr uint32_t POOL_TAG_CALLBACK = PoolTag("QVCb");

// Circular doubly linked list; an empty list head points at itself.
struct ListLink {
    ListLink *Next;
    ListLink *Prev;
};

void InitializeList(ListLink *head)
{
    head->Next = head;
    head->Prev = head;
}

bool IsListEmpty(const ListLink *head)
{
    return head->Next == head;
}

void InsertTail(ListLink *head, ListLink *link)
{
    link->Next = head;
    link->Prev = head->Prev;
    head->Prev->Next = link;
    head->Prev = link;
}

void Unlink(ListLink *link)
{
    link->Prev->Next = link->Next;
    link->Next->Prev = link->Prev;
}

// One per running InvokeCallbacks, on the invoking thread's stack.
struct InvocationFrame {
    InvocationFrame *Next;
    pid_t Thread;
};

struct CallbackKeyNode {
    ListLink Link; // first: the key list links key nodes by this member
    uint32_t Key;
    InvocationFrame *Frames;
    ListLink Registrations;
};
} // namespace

struct CallbackRegistration {
    ListLink Link; // first: a key node's list links registrations by this member
    CallbackKeyNode *KeyNode;
    void *Context;
    QvRundownRef Rundown;
    CallbackRoutine Callback;
    // The thread unregistering it, or 0; once set no new call of it starts.
    pid_t UnregisteringThread;
};

namespace {
struct CallbackRegistryState {
    QvRwLock Lock;
    ListLink Keys;
};
CallbackRegistryState g_Registry;

CallbackKeyNode *KeyNodeOf(ListLink *link)
{
    return reinterpret_cast<CallbackKeyNode *>(link);
}

CallbackRegistration *RegistrationOf(ListLink *link)
{
    return reinterpret_cast<CallbackRegistration *>(link);
}

CallbackKeyNode *FindKeyNode(uint32_t key)
{
    for (ListLink *link = g_Registry.Keys.Next; link != &g_Registry.Keys; link = link->Next) {
        if (KeyNodeOf(link)->Key == key) {
            return KeyNodeOf(link);
        }
    }
    return nullptr;
}

// Whether the thread has an invocation frame on the key other than `except`.
bool HasFrame(const CallbackKeyNode *node, pid_t thread, const InvocationFrame *except)
{
    for (const InvocationFrame *frame = node->Frames; frame != nullptr; frame = frame->Next) {
        if (frame != except && frame->Thread == thread) {
            return true;
        }
    }
    return false;
}

void RemoveFrame(CallbackKeyNode *node, InvocationFrame *frame)
{
    for (InvocationFrame **at = &node->Frames; *at != nullptr; at = &(*at)->Next) {
        if (*at == frame) {
            *at = frame->Next;
            return;
        }
    }
}

// A key node goes only when nothing refers to it: no registration and no invoking loop.
void FreeKeyNodeIfUnused(CallbackKeyNode *node)
{
    if (IsListEmpty(&node->Registrations) && node->Frames == nullptr) {
        Unlink(&node->Link);
        FreePool(node, POOL_TAG_CALLBACK_KEY);
    }
}

// Called with the write lock held and the registration marked; returns with it held. The lock
// is dropped while calls in progress drain. Frees the key node too when the caller holds no
// frame on it (keepKeyNode false).
void FreeRegistrationLocked(CallbackRegistration *registration, bool keepKeyNode)
{
    QvReleaseRwLock(&g_Registry.Lock);
    QvWaitForRundown(&registration->Rundown);
    QvAcquireRwLockExclusive(&g_Registry.Lock);
    CallbackKeyNode *node = registration->KeyNode;
    Unlink(&registration->Link);
    FreePool(registration, POOL_TAG_CALLBACK);
    if (!keepKeyNode) {
        FreeKeyNodeIfUnused(node);
    }
}

// Frees every registration of the key that this thread marked from inside a callback, which
// may be any registration of the key, not only the one whose call was running.
void FreeMarkedRegistrations(CallbackKeyNode *node, pid_t thread)
{
    bool again = true;
    while (again) {
        again = false;
        for (ListLink *link = node->Registrations.Next; link != &node->Registrations; link = link->Next) {
            CallbackRegistration *registration = RegistrationOf(link);
            if (registration->UnregisteringThread == thread) {
                // The lock is dropped inside, so the list may change: walk it again.
                FreeRegistrationLocked(registration, true);
                again = true;
                break;
            }
        }
    }
}
} // namespace

STATUS InitializeCallbacks()
{
    QvInitializeRwLock(&g_Registry.Lock);
    InitializeList(&g_Registry.Keys);
    return STATUS_SUCCESS;
}

void UninitializeCallbacks()
{
    QvDestroyRwLock(&g_Registry.Lock);
}

STATUS RegisterCallback(uint32_t key, CallbackRoutine callback, void *context, CallbackHandle *handle)
{
    QvAcquireRwLockExclusive(&g_Registry.Lock);
    CallbackKeyNode *node = FindKeyNode(key);
    CallbackKeyNode *newNode = nullptr;
    if (node == nullptr) {
        newNode = static_cast<CallbackKeyNode *>(
            AllocatePool(NonPagedPool, sizeof(CallbackKeyNode), POOL_TAG_CALLBACK_KEY));
        if (newNode == nullptr) {
            QvReleaseRwLock(&g_Registry.Lock);
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Callback list allocation failed");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        newNode->Key = key;
        newNode->Frames = nullptr;
        InitializeList(&newNode->Registrations);
        node = newNode;
    }
    auto *registration = static_cast<CallbackRegistration *>(
        AllocatePool(NonPagedPool, sizeof(CallbackRegistration), POOL_TAG_CALLBACK));
    if (registration == nullptr) {
        QvReleaseRwLock(&g_Registry.Lock);
        FreePool(newNode, POOL_TAG_CALLBACK_KEY);
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Callback allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    registration->KeyNode = node;
    registration->Context = context;
    QvInitializeRundown(&registration->Rundown);
    registration->Callback = callback;
    registration->UnregisteringThread = 0;
    InsertTail(&node->Registrations, &registration->Link);
    if (newNode != nullptr) {
        InsertTail(&g_Registry.Keys, &newNode->Link);
    }
    // Stored under the lock, so a call on another thread can already see its own handle.
    *handle = registration;
    QvReleaseRwLock(&g_Registry.Lock);
    return STATUS_SUCCESS;
}

void UnregisterCallback(CallbackHandle registration)
{
    const pid_t self = QvCurrentThreadId();
    QvAcquireRwLockExclusive(&g_Registry.Lock);
    registration->UnregisteringThread = self;
    // From inside a callback of this key: waiting for the rundown could wait on this very
    // thread's call, so the invoking loop frees it when it ends.
    if (!HasFrame(registration->KeyNode, self, nullptr)) {
        FreeRegistrationLocked(registration, false);
    }
    QvReleaseRwLock(&g_Registry.Lock);
}

void InvokeCallbacks(uint32_t key, void *data)
{
    const pid_t self = QvCurrentThreadId();
    QvAcquireRwLockExclusive(&g_Registry.Lock);
    CallbackKeyNode *node = FindKeyNode(key);
    if (node == nullptr) {
        QvReleaseRwLock(&g_Registry.Lock);
        return;
    }
    // The frame keeps the key node alive while the lock is dropped around each call.
    InvocationFrame frame{node->Frames, self};
    node->Frames = &frame;
    for (ListLink *link = node->Registrations.Next; link != &node->Registrations; link = link->Next) {
        CallbackRegistration *registration = RegistrationOf(link);
        if (!QvAcquireRundown(&registration->Rundown)) {
            continue; // being unregistered by a thread that waits for its calls to drain
        }
        if (registration->UnregisteringThread == 0) {
            QvReleaseRwLock(&g_Registry.Lock);
            registration->Callback(key, registration->Context, data);
            QvAcquireRwLockExclusive(&g_Registry.Lock);
        }
        // Still linked: whoever unregisters it waits for this reference, then for the lock.
        QvReleaseRundown(&registration->Rundown);
    }
    // An outer loop of this thread on the same key may still be calling one of the marked
    // registrations; only the outermost loop can wait for them to drain.
    if (!HasFrame(node, self, &frame)) {
        FreeMarkedRegistrations(node, self);
    }
    RemoveFrame(node, &frame);
    FreeKeyNodeIfUnused(node);
    QvReleaseRwLock(&g_Registry.Lock);
}
