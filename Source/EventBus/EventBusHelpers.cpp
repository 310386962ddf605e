#include "EventBusHelpers.h"

#include <cstring>
#include <span>

#include "EventBus.h"

#include "IEvent.h"
#include "QvRwLock.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
constexpr uint32_t CONTEXT_TAG = PoolTag("EB00");

QVThrowContext *ContextOfLink(LIST_ENTRY *link)
{
    return reinterpret_cast<QVThrowContext *>(reinterpret_cast<uint8_t *>(link) -
                                              offsetof(QVThrowContext, Link));
}

// The variable part behind the fixed part of a context.
struct ContextParts {
    uint32_t *Done;
    uint32_t *Evaluated;
    uint32_t *Results;
    RouteFrame *Frames;
};

ContextParts PartsOf(const ThrowTables &tables, QVThrowContext *context)
{
    auto *words = reinterpret_cast<uint32_t *>(context + 1);
    return {words, words + tables.DoneWords, words + tables.DoneWords + tables.FilterWords,
            reinterpret_cast<RouteFrame *>(words + tables.DoneWords + 2 * size_t(tables.FilterWords))};
}

bool TestBit(const uint32_t *words, uint32_t bit)
{
    return (words[bit / 32] >> (bit % 32) & 1) != 0;
}

void SetBit(uint32_t *words, uint32_t bit)
{
    words[bit / 32] |= 1u << (bit % 32);
}

const ConfigDispatchBranch &BranchOf(const ConfigFilterListNode &node, const RouteFrame &frame)
{
    return frame.Result != 0 ? node.Pass : node.Fail;
}
} // namespace

uint64_t CurrentThrowThreadId()
{
    return uint64_t(QvCurrentThreadId());
}

STATUS ContextHeap::Initialize(const ThrowTables &tables)
{
    m_Tables = tables;

    // Fixed part, then three bitmaps, then the route stack.
    ULONG bitmapBytes = 0;
    ULONG frameBytes = 0;
    ULONG size = 0;
    STATUS status = RtlULongMult(tables.DoneWords + 2 * tables.FilterWords, sizeof(uint32_t), &bitmapBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Context size overflow 2: %!STATUS!", status);
        return status;
    }
    status = RtlULongMult(tables.FrameCount, sizeof(RouteFrame), &frameBytes);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Context size overflow 3: %!STATUS!", status);
        return status;
    }
    status = RtlULongAdd(ULONG(sizeof(QVThrowContext)) + bitmapBytes, frameBytes, &size);
    if (QV_FAILED(status) || size > 0xFFFF0000u) {
        status = STATUS_INTEGER_OVERFLOW;
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Context size overflow 4: %!STATUS!", status);
        return status;
    }
    m_ContextSize = size;
    status = QvInitializeLookasideList(&m_Lookaside, nullptr, nullptr, NonPagedPool, 0, size, CONTEXT_TAG, 0);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't init context heap lookaside: %!STATUS!", status);
        return status;
    }
    m_LookasideMade = true;
    return STATUS_SUCCESS;
}

void ContextHeap::Uninitialize()
{
    if (m_LookasideMade) {
        QvDeleteLookasideList(&m_Lookaside);
        m_LookasideMade = false;
    }
}

STATUS ContextHeap::Create(IEvent *event, QVThrowContext **context, void *storage)
{
    *context = nullptr;
    auto *created = static_cast<QVThrowContext *>(
        storage != nullptr ? storage : QvAllocateFromLookasideList(&m_Lookaside));
    if (created == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't allocate context!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->Borrowed = storage != nullptr ? 1 : 0;
    created->Event = nullptr;
    created->ThreadId = CurrentThrowThreadId();
    created->Event = event;
    created->EventId = event->GetEventId();
    if (created->EventId == 0) {
        created->Event = nullptr;
        Free(created);
        return STATUS_INVALID_PARAMETER;
    }
    created->Route = FindRoute(*m_Tables.Description, created->EventId);
    if (created->Route == nullptr || created->Route->ItemCount == 0) {
        if (created->Route == nullptr) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Unexpected event, not routed: %08x", created->EventId);
        }
        created->Event = nullptr;
        Free(created);
        return STATUS_QV_EVENT_NOT_ROUTED;
    }
    created->NextRoot = nullptr;
    created->Heap = nullptr;
    InitializeListHead(&created->Link);
    InitializeListHead(&created->Pending);
    InitializeListHead(&created->Later);
    created->Interrupted = nullptr;
    created->Running = nullptr;
    created->Position = 0;
    created->State = THROW_NEXT_ROUTE_ITEM;
    created->Marshalled = 0;
    created->Depth = 0;
    created->Frame = nullptr;
    created->DeferredHead = nullptr;
    created->DeferredTail = nullptr;
    // The scratch space ends the fixed part and the bitmaps follow it: one call clears both (a
    // fixed-size clear of the scratch space alone compiles to a slow string store).
    uint8_t *scratch = created->Scratch;
    std::memset(scratch, 0,
                size_t(reinterpret_cast<uint8_t *>(created + 1) - scratch) +
                    (m_Tables.DoneWords + 2 * size_t(m_Tables.FilterWords)) * sizeof(uint32_t));
    *context = created;
    return STATUS_SUCCESS;
}

void ContextHeap::Free(QVThrowContext *context)
{
    if (context->Event != nullptr) {
        context->Event->Release();
    }
    if (context->Borrowed == 0) {
        QvFreeToLookasideList(&m_Lookaside, context);
    }
}

STATUS ContextHeap::InsertRoot(QVThrowContext *root)
{
    if (FindRoot() != nullptr) {
        return STATUS_ADDRESS_ALREADY_EXISTS;
    }
    root->Heap = this;
    root->NextRoot = s_Roots;
    s_Roots = root;
    return STATUS_SUCCESS;
}

void ContextHeap::RemoveRoot(QVThrowContext *root)
{
    for (QVThrowContext **link = &s_Roots; *link != nullptr; link = &(*link)->NextRoot) {
        if (*link == root) {
            *link = root->NextRoot;
            root->NextRoot = nullptr;
            return;
        }
    }
}

namespace {
// The filter's result for this throw: evaluated on its first use, then taken from the per-throw
// memo (cached set). -1 for a filter index beyond the bus's filters (logged): the route ends there.
inline __attribute__((always_inline)) int FilterResult(const ThrowTables &tables, EventBus *bus,
                                                       QVThrowContext *context, const ContextParts &parts,
                                                       uint16_t filter, uint8_t *cached)
{
    if (filter >= tables.FilterCount) [[unlikely]] {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Bad FilterInstance: %0x / %0x", unsigned(filter),
                 unsigned(tables.FilterCount));
        return -1;
    }
    if (TestBit(parts.Evaluated, filter)) {
        *cached = 1;
        return TestBit(parts.Results, filter) ? 1 : 0;
    }
    DispatchContext dispatch{tables.Bus, context->Scratch};
    uint8_t passes = bus->Filter(filter)->Evaluate(&dispatch, context->Event);
    SetBit(parts.Evaluated, filter);
    if (passes != 0) {
        SetBit(parts.Results, filter);
    }
    *cached = 0;
    return passes != 0 ? 1 : 0;
}

// Appends a pooled dispatch of the entry to the context's chain (the event is marshalled once per
// throw); a failure drops this dispatch only (logged).
void Defer(EventBus *bus, QVThrowContext *context, const ContextParts &parts, uint16_t index,
           const ConfigDispatchEntry &entry)
{
    if (context->Marshalled == 0) {
        STATUS status = context->Event->Marshal();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't marshal event: %!STATUS!", status);
            return;
        }
        context->Marshalled = 1;
    }
    BusQueueItem *deferred = bus->MakeDeferred(entry.ReceiverIndex, context->Event, entry.RouteValue);
    if (deferred == nullptr) {
        return;
    }
    if (context->DeferredTail != nullptr) {
        context->DeferredTail->Next = deferred;
    } else {
        context->DeferredHead = deferred;
    }
    context->DeferredTail = deferred;
    SetBit(parts.Done, index);
}

// Dispatches a synchronous (kind 1) or pooled (kind 2) item, unless its dispatch-table entry was
// dispatched already in this throw; other kinds are skipped. True when a receiver ran on this
// thread.
inline __attribute__((always_inline)) bool DispatchItem(const ThrowTables &tables, EventBus *bus,
                                                        QVThrowContext *context, const ContextParts &parts,
                                                        uint16_t kind, uint16_t index)
{
    if ((kind != DISPATCH_SYNCHRONOUS && kind != DISPATCH_DEFERRED) || TestBit(parts.Done, index)) {
        return false;
    }
    const ConfigDispatchEntry &entry = ConfigDispatches(*tables.Description)[index];
    if (kind == DISPATCH_DEFERRED) {
        Defer(bus, context, parts, index, entry);
        return false;
    }
    SetBit(parts.Done, index);
    bus->DispatchNow(entry.ReceiverIndex, context->Event, entry.RouteValue, context->Scratch);
    return true;
}

// Whether a nested filter list fits the route stack: one nested deeper than the configuration
// declared, or a loop of lists, ends the route (logged) rather than running past the stack.
inline bool CanNest(const ThrowTables &tables, const QVThrowContext *context, uint32_t depth)
{
    if (depth + 1 < tables.FrameCount) {
        return true;
    }
    QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Route of event %08x nests beyond its depth %u", context->EventId,
             unsigned(tables.FrameCount));
    return false;
}

// Hands the context's chain of pooled dispatches to the bus's pool as one queue item.
inline void FlushDeferred(EventBus *bus, QVThrowContext *context)
{
    if (context->DeferredHead != nullptr) {
        bus->Flush(context->DeferredHead);
        context->DeferredHead = nullptr;
        context->DeferredTail = nullptr;
    }
}

// One step of a joined context's state machine.
void ThrowStep(const ThrowTables &tables, EventBus *bus, QVThrowContext *context)
{
    ContextParts parts = PartsOf(tables, context);
    const BusDescription &description = *tables.Description;
    RouteFrame *frame = parts.Frames + context->Depth;
    switch (context->State) {
    case THROW_NEXT_ROUTE_ITEM:
        if (context->Position < context->Route->ItemCount) {
            context->Depth = 0;
            frame = parts.Frames;
            *frame = RouteFrame{RouteItems(*context->Route)[context->Position].Value, 0, 0, 0};
            context->State = THROW_EVALUATE_FILTER;
        } else {
            context->State = THROW_FLUSH;
        }
        break;

    case THROW_EVALUATE_FILTER: {
        const ConfigFilterListNode &node = ConfigFilterLists(description)[frame->Node];
        int result = FilterResult(tables, bus, context, parts, node.FilterIndex, &frame->Cached);
        if (result < 0) {
            context->State = THROW_FLUSH;
            break;
        }
        frame->Result = uint8_t(result);
        frame->Position = 0;
        context->State = BranchOf(node, *frame).ItemCount != 0 ? THROW_DISPATCH : THROW_ADVANCE;
        break;
    }

    case THROW_DISPATCH: {
        const ConfigFilterListNode &node = ConfigFilterLists(description)[frame->Node];
        const ConfigDispatchItem &item = BranchItems(BranchOf(node, *frame))[frame->Position];
        uint16_t kind = item.Kind;
        uint16_t index = item.Index;
        context->State = THROW_ADVANCE;
        if (kind == DISPATCH_END) {
            context->State = THROW_FLUSH;
        } else if (kind != DISPATCH_NESTED_FILTER_LIST) {
            DispatchItem(tables, bus, context, parts, kind, index);
        } else if (index < tables.FilterListCount) {
            if (!CanNest(tables, context, context->Depth)) {
                context->State = THROW_FLUSH;
                break;
            }
            context->Depth++;
            parts.Frames[context->Depth] = RouteFrame{index, 0, 0, 0};
            context->State = THROW_EVALUATE_FILTER;
        }
        break;
    }

    case THROW_ADVANCE: {
        const ConfigFilterListNode &node = ConfigFilterLists(description)[frame->Node];
        frame->Position++;
        if (frame->Position < BranchOf(node, *frame).ItemCount) {
            context->State = THROW_DISPATCH;
        } else if (context->Depth > 0) {
            context->Depth--; // the parent advances in the next step
        } else {
            context->Position++;
            context->State = THROW_NEXT_ROUTE_ITEM;
        }
        break;
    }

    case THROW_FLUSH:
        FlushDeferred(bus, context);
        context->State = THROW_DONE;
        break;

    default:
        context->State = THROW_DONE;
        break;
    }
    context->Frame = parts.Frames + context->Depth;
}

// Runs the contexts that joined the context's throw (QVThrow from one of its filters or
// receivers) to their end, each on the state machine; a context that joins one of them runs
// before that one's next step. Returns when the context can go on.
void RunJoined(ContextHeap *heap, EventBus *bus, QVThrowContext *root, QVThrowContext *context)
{
    const ThrowTables &tables = heap->Tables();
    QVThrowContext *current = context;
    for (;;) {
        if (!IsListEmpty(&current->Pending)) {
            QVThrowContext *nested = ContextOfLink(RemoveHeadList(&current->Pending));
            nested->Interrupted = current;
            current = nested;
            root->Running = current;
            continue;
        }
        if (current == context) {
            return;
        }
        if (current->State != THROW_DONE) {
            ThrowStep(tables, bus, current);
            continue;
        }
        QVThrowContext *next = current->Interrupted;
        heap->Free(current);
        current = next;
        root->Running = current;
    }
}

// After a filter or receiver has run: what it threw with QVThrow runs before the context's next
// step.
inline void RunJoinedIfAny(ContextHeap *heap, EventBus *bus, QVThrowContext *root, QVThrowContext *context)
{
    if (!IsListEmpty(&context->Pending)) [[unlikely]] {
        RunJoined(heap, bus, root, context);
    }
}

// Routes one route item of a top-level context: the same order of filters and dispatches as the
// state machine, with the current branch and position in locals and only the parents of nested
// filter lists on the route stack. False when the route ends here (an end item, a bad filter or
// nesting beyond the stack).
inline __attribute__((always_inline)) bool WalkRouteItem(ContextHeap *heap, EventBus *bus,
                                                         QVThrowContext *root, QVThrowContext *context,
                                                         const ContextParts &parts, uint16_t node)
{
    const ThrowTables &tables = heap->Tables();
    const ConfigFilterListNode *nodes = ConfigFilterLists(*tables.Description).data();
    uint32_t depth = 0;
    uint8_t result = 0;
    uint8_t cached = 0;
    uint16_t position = 0;
    std::span<const ConfigDispatchItem> items;
    bool entering = true;
    for (;;) {
        if (entering) {
            entering = false;
            int passes = FilterResult(tables, bus, context, parts, nodes[node].FilterIndex, &cached);
            if (passes < 0) {
                return false;
            }
            RunJoinedIfAny(heap, bus, root, context);
            result = uint8_t(passes);
            position = 0;
            items = BranchItems(result != 0 ? nodes[node].Pass : nodes[node].Fail);
        }
        if (position >= items.size()) {
            if (depth == 0) {
                return true;
            }
            // Back to the parent's next item.
            const RouteFrame &parent = parts.Frames[--depth];
            node = parent.Node;
            result = parent.Result;
            cached = parent.Cached;
            position = uint16_t(parent.Position + 1);
            items = BranchItems(result != 0 ? nodes[node].Pass : nodes[node].Fail);
            continue;
        }
        uint16_t kind = items[position].Kind;
        uint16_t index = items[position].Index;
        if (kind == DISPATCH_END) {
            return false;
        }
        if (kind != DISPATCH_NESTED_FILTER_LIST) {
            if (DispatchItem(tables, bus, context, parts, kind, index)) {
                RunJoinedIfAny(heap, bus, root, context);
            }
        } else if (index < tables.FilterListCount) {
            if (!CanNest(tables, context, depth)) {
                return false;
            }
            parts.Frames[depth++] = RouteFrame{node, result, cached, position};
            node = index;
            entering = true;
            continue;
        }
        position++;
    }
}

// Routes a top-level context through its whole route in one go.
void WalkRoute(ContextHeap *heap, EventBus *bus, QVThrowContext *root, QVThrowContext *context)
{
    ContextParts parts = PartsOf(heap->Tables(), context);
    for (const ConfigU16 &item : RouteItems(*context->Route)) {
        if (!WalkRouteItem(heap, bus, root, context, parts, item.Value)) {
            break;
        }
    }
    FlushDeferred(bus, context);
    context->State = THROW_DONE;
}
} // namespace

void RunThrowLoop(ContextHeap *heap, EventBus *bus, QVThrowContext *root)
{
    QVThrowContext *current = root;
    root->Running = root;
    for (;;) {
        WalkRoute(heap, bus, root, current);
        // What ThrowImmediate queued from inside the throw runs once the running stack is done.
        QVThrowContext *next =
            IsListEmpty(&root->Later) ? nullptr : ContextOfLink(RemoveHeadList(&root->Later));
        if (current == root) {
            // The root stays registered until every context that joined the throw has run.
            root->Event->Release();
            root->Event = nullptr;
        } else {
            heap->Free(current);
        }
        if (next == nullptr) {
            break;
        }
        current = next;
        root->Running = current;
    }
    heap->RemoveRoot(root);
    heap->Free(root);
}
