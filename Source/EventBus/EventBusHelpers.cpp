#include "EventBusHelpers.h"

#include <cstring>

#include "IEvent.h"
#include "QvRwLock.h"
#include "SafeInt.h"
#include "Trace.h"

namespace {
constexpr uint32_t CONTEXT_TAG = PoolTag("EB00");

// The calling thread's root contexts, newest first.
thread_local QVThrowContext *t_Roots = nullptr;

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
    std::memset(created->Scratch, 0, sizeof(created->Scratch));
    std::memset(created + 1, 0, (m_Tables.DoneWords + 2 * size_t(m_Tables.FilterWords)) * sizeof(uint32_t));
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

QVThrowContext *ContextHeap::FindRoot()
{
    for (QVThrowContext *root = t_Roots; root != nullptr; root = root->NextRoot) {
        if (root->Heap == this) {
            return root;
        }
    }
    return nullptr;
}

STATUS ContextHeap::InsertRoot(QVThrowContext *root)
{
    if (FindRoot() != nullptr) {
        return STATUS_ADDRESS_ALREADY_EXISTS;
    }
    root->Heap = this;
    root->NextRoot = t_Roots;
    t_Roots = root;
    return STATUS_SUCCESS;
}

void ContextHeap::RemoveRoot(QVThrowContext *root)
{
    for (QVThrowContext **link = &t_Roots; *link != nullptr; link = &(*link)->NextRoot) {
        if (*link == root) {
            *link = root->NextRoot;
            root->NextRoot = nullptr;
            return;
        }
    }
}

namespace {
// The step itself, inline in the throw loop: a throw runs about ten of them.
inline __attribute__((always_inline)) void ThrowStep(const ThrowTables &tables, ThrowDriver *driver,
                                                     QVThrowContext *context)
{
    ContextParts parts = PartsOf(tables, context);
    const BusDescription &bus = *tables.Description;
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
        const ConfigFilterListNode &node = ConfigFilterLists(bus)[frame->Node];
        uint16_t filter = node.FilterIndex;
        if (filter >= tables.FilterCount) {
            QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Bad FilterInstance: %0x / %0x", unsigned(filter),
                     unsigned(tables.FilterCount));
            context->State = THROW_FLUSH;
            break;
        }
        if (TestBit(parts.Evaluated, filter)) {
            frame->Result = TestBit(parts.Results, filter) ? 1 : 0;
            frame->Cached = 1;
        } else {
            DispatchContext dispatch{tables.Bus, context->Scratch};
            uint8_t passes = driver->Filter(filter)->Evaluate(&dispatch, context->Event);
            SetBit(parts.Evaluated, filter);
            if (passes != 0) {
                SetBit(parts.Results, filter);
            }
            frame->Result = passes != 0 ? 1 : 0;
            frame->Cached = 0;
        }
        frame->Position = 0;
        context->State = BranchOf(node, *frame).ItemCount != 0 ? THROW_DISPATCH : THROW_ADVANCE;
        break;
    }

    case THROW_DISPATCH: {
        const ConfigFilterListNode &node = ConfigFilterLists(bus)[frame->Node];
        const ConfigDispatchItem &item = BranchItems(BranchOf(node, *frame))[frame->Position];
        uint16_t index = item.Index;
        context->State = THROW_ADVANCE;
        switch (uint16_t(item.Kind)) {
        case DISPATCH_END:
            context->State = THROW_FLUSH;
            break;
        case DISPATCH_SYNCHRONOUS:
            if (!TestBit(parts.Done, index)) {
                SetBit(parts.Done, index);
                const ConfigDispatchEntry &entry = ConfigDispatches(bus)[index];
                driver->DispatchNow(entry.ReceiverIndex, context->Event, entry.RouteValue, context->Scratch);
            }
            break;
        case DISPATCH_DEFERRED:
            if (!TestBit(parts.Done, index)) {
                if (context->Marshalled == 0) {
                    STATUS status = context->Event->Marshal();
                    if (QV_FAILED(status)) {
                        QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Couldn't marshal event: %!STATUS!", status);
                        break;
                    }
                    context->Marshalled = 1;
                }
                const ConfigDispatchEntry &entry = ConfigDispatches(bus)[index];
                BusQueueItem *deferred =
                    driver->MakeDeferred(entry.ReceiverIndex, context->Event, entry.RouteValue);
                if (deferred == nullptr) {
                    break;
                }
                if (context->DeferredTail != nullptr) {
                    context->DeferredTail->Next = deferred;
                } else {
                    context->DeferredHead = deferred;
                }
                context->DeferredTail = deferred;
                SetBit(parts.Done, index);
            }
            break;
        case DISPATCH_NESTED_FILTER_LIST:
            if (index < tables.FilterListCount) {
                // A filter list nested deeper than the configuration declared, or a loop of lists,
                // ends the route rather than running past the stack.
                if (uint32_t(context->Depth) + 1 >= tables.FrameCount) {
                    QV_TRACE(TRACE_ERROR, FAC_EVENT_BUS, "Route of event %08x nests beyond its depth %u",
                             context->EventId, unsigned(tables.FrameCount));
                    context->State = THROW_FLUSH;
                    break;
                }
                context->Depth++;
                parts.Frames[context->Depth] = RouteFrame{index, 0, 0, 0};
                context->State = THROW_EVALUATE_FILTER;
            }
            break;
        default: // kinds the configuration never writes: skipped
            break;
        }
        break;
    }

    case THROW_ADVANCE: {
        const ConfigFilterListNode &node = ConfigFilterLists(bus)[frame->Node];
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
        if (context->DeferredHead != nullptr) {
            driver->Flush(context->DeferredHead);
            context->DeferredHead = nullptr;
            context->DeferredTail = nullptr;
        }
        context->State = THROW_DONE;
        break;

    default:
        context->State = THROW_DONE;
        break;
    }
    context->Frame = parts.Frames + context->Depth;
}
} // namespace

void RunThrowStep(const ThrowTables &tables, ThrowDriver *driver, QVThrowContext *context)
{
    ThrowStep(tables, driver, context);
}

void RunThrowLoop(ContextHeap *heap, ThrowDriver *driver, QVThrowContext *root)
{
    const ThrowTables &tables = heap->Tables();
    QVThrowContext *current = root;
    root->Running = root;
    for (;;) {
        if (!IsListEmpty(&current->Pending)) {
            // A nested QVThrow runs to its end before the context it interrupted goes on.
            QVThrowContext *nested = ContextOfLink(RemoveHeadList(&current->Pending));
            nested->Interrupted = current;
            current = nested;
            root->Running = current;
            continue;
        }
        if (current->State != THROW_DONE) {
            ThrowStep(tables, driver, current);
            continue;
        }
        QVThrowContext *next = current->Interrupted;
        if (next == nullptr && !IsListEmpty(&root->Later)) {
            next = ContextOfLink(RemoveHeadList(&root->Later));
        }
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
