// Throw contexts: one per event being routed. A throw walks its route (next route item, evaluate
// filter, dispatch, advance, flush, done) with per-throw bitmaps so that every filter is evaluated
// and every dispatch-table entry dispatched at most once. The bus keeps each thread's running
// throw in its context heap, so events thrown from inside a filter or receiver join that throw
// instead of recursing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ConfigBlob.h"
#include "IEventBus.h"
#include "ListEntry.h"
#include "Lookaside.h"

class EventBus;
class IEvent;

// One pooled dispatch (the items of one throw are chained and handed to the pool as one queue
// item), or one event waiting in an asynchronous queue. Each holds a reference to the bus, the
// event and, for a dispatch, the receiver's interface.
struct BusQueueItem {
    LIST_ENTRY Link;
    BusQueueItem *Next;
    EventBus *Bus;
    IEvent *Event;
    uint64_t RouteValue;
    uint32_t Receiver; // receiver index
    uint32_t Reserved;
    // The scratch space of the DispatchContext of a pooled dispatch; not cleared.
    uint8_t Scratch[DISPATCH_SCRATCH_SIZE];
};
static_assert(sizeof(BusQueueItem) == 152);

// One level of the route stack: a filter-list node, its filter's result and the position in the
// branch that result chose.
#pragma pack(push, 1)
struct RouteFrame {
    uint16_t Node;
    uint8_t Result;
    uint8_t Cached; // the result came from the per-throw memo
    uint16_t Position;
};
#pragma pack(pop)
static_assert(sizeof(RouteFrame) == 6);

enum ThrowState : uint8_t {
    THROW_NEXT_ROUTE_ITEM = 1,
    THROW_EVALUATE_FILTER = 2,
    THROW_DISPATCH = 3,
    THROW_ADVANCE = 4,
    THROW_FLUSH = 5,
    THROW_DONE = 6,
};

class ContextHeap;

struct QVThrowContext {
    // While this is a thread's root: the next root of the same thread (on another bus) and the
    // heap it belongs to.
    QVThrowContext *NextRoot;
    ContextHeap *Heap;
    // In the pending list of the context it interrupts (a nested QVThrow), or in the root's list of
    // contexts that run after the running one (a nested ThrowImmediate).
    LIST_ENTRY Link;
    LIST_ENTRY Pending;          // nested throws that run before this context's next step
    LIST_ENTRY Later;            // root only: contexts that run once the running stack is done
    QVThrowContext *Interrupted; // the context to go on with when this one is done
    QVThrowContext *Running;     // root only: the context the thread runs now
    uint64_t ThreadId;
    IEvent *Event; // the reference the throw took over
    uint32_t EventId;
    const ConfigRouteEntry *Route;
    uint16_t Position; // in the route's items
    uint8_t State;
    uint8_t Marshalled;
    uint8_t Borrowed; // lives in the caller's storage, not in the heap's lookaside
    uint16_t Depth;
    RouteFrame *Frame;
    BusQueueItem *DeferredHead;
    BusQueueItem *DeferredTail;
    alignas(16) uint8_t Scratch[DISPATCH_SCRATCH_SIZE];
    // Behind the fixed part: the dispatch-done bitmap, the filter-evaluated and filter-result
    // bitmaps (32-bit words) and the route stack.
};

// What the throw loop reads of the bus: its tables and the bus itself.
struct ThrowTables {
    IEventBus *Bus;
    const BusDescription *Description;
    uint32_t FilterCount;
    uint32_t DispatchCount;
    uint32_t FilterListCount;
    uint32_t FrameCount;
    uint32_t DoneWords;
    uint32_t FilterWords;
};

// The per-bus store of throw contexts: the fixed-size contexts themselves, and each thread's root
// context. A thread's roots are kept in a list of that thread's own (one root per bus it throws
// on at once), so finding, registering and removing its root takes no lock: only the thread
// itself ever reads or changes them.
class ContextHeap final {
public:
    // Sizes the contexts for the bus's tables.
    STATUS Initialize(const ThrowTables &tables);
    void Uninitialize();

    // A context for the event (state 1), or: STATUS_INVALID_PARAMETER for event id 0,
    // STATUS_QV_EVENT_NOT_ROUTED for an event without route items, 0xC000009A. The caller keeps
    // its reference to the event on failure. With storage (ContextSize() bytes, aligned for a
    // context, outliving the context) the context is made there instead of in the lookaside.
    STATUS Create(IEvent *event, QVThrowContext **context, void *storage = nullptr);
    // Releases the context's event and returns the context.
    void Free(QVThrowContext *context);

    size_t ContextSize() const { return m_ContextSize; }

    // The calling thread's root context on this bus, or null. Inline: every throw asks first.
    QVThrowContext *FindRoot() const
    {
        for (QVThrowContext *root = s_Roots; root != nullptr; root = root->NextRoot) {
            if (root->Heap == this) {
                return root;
            }
        }
        return nullptr;
    }
    // Registers a context of the calling thread as its root: STATUS_ADDRESS_ALREADY_EXISTS when
    // the thread has one on this bus.
    STATUS InsertRoot(QVThrowContext *root);
    void RemoveRoot(QVThrowContext *root);

    const ThrowTables &Tables() const { return m_Tables; }

private:
    // The calling thread's root contexts on every bus, newest first.
    static inline thread_local QVThrowContext *s_Roots = nullptr;

    ThrowTables m_Tables{};
    size_t m_ContextSize = 0;
    LookasideList m_Lookaside{};
    bool m_LookasideMade = false;
};

// The throw loop on the thread that owns root: routes the root and every context that joins it
// until none is left, then unregisters and frees the root. The thread's top-level contexts (the
// root, and those queued behind it by ThrowImmediate) are routed straight through their route
// items; a context that joins with QVThrow runs on the state machine, one step per turn, so that
// throws nested in throws do not deepen the stack.
void RunThrowLoop(ContextHeap *heap, EventBus *bus, QVThrowContext *root);

// The kernel id of the calling thread.
uint64_t CurrentThrowThreadId();
