#include "InstanceMetadataActor.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ComponentFactory.h"
#include "MetadataExchange.h"
#include "MetadataProviders.h"
#include "MetadataReport.h"
#include "Rtl.h"
#include "Socket.h"
#include "SocketFlags.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {
constexpr ThrowMessages METADATA_THROW_MESSAGES = {FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!",
                                                   "Could not fast populate InstanceMetadataLin: %!STATUS!"};

// The one service this release asks.
const InstanceMetadataProvider &g_Provider = METADATA_PROVIDERS[0];

// The process's last result and the collections since. Collections of several bus threads may
// run at once: the cache is only read and replaced under g_CacheLock. Never freed: a bus thread
// may still collect while the process exits.
std::mutex g_CacheLock;
MetadataCache g_Cache = {};
// Whether the process's last connect to the service failed: a failure that follows another one is
// logged at debug level only.
std::atomic<bool> g_LastConnectFailed{false};

// One request on the socket: connect (2 seconds), then the shared exchange.
STATUS Ask(Socket *socket, const char *request, HTTPHelper::ResponseBody *answer)
{
    char port[SOCKET_PORT_TEXT_SIZE];
    std::snprintf(port, sizeof(port), "%hu", g_Provider.Port);
    Timestamp timeout = METADATA_TIMEOUT;
    const bool quiet = g_LastConnectFailed.load();
    STATUS status = socket->Connect2(g_Provider.Host, port, -1, &timeout, quiet ? SOCKET_QUIET_TIMEOUTS : 0);
    g_LastConnectFailed.store(QV_FAILED(status));
    if (QV_FAILED(status)) {
        QV_TRACE(quiet ? TRACE_DEBUG : TRACE_ERROR, FAC_ACTORS, "Connect returned %!STATUS!", status);
        return status;
    }
    return AskConnected(socket, request, answer);
}
} // namespace

STATUS InstanceMetadataActorFactory(ComponentContext *owner, IObject **object)
{
    return PlainFactory<InstanceMetadataActor>(owner, object);
}

InstanceMetadataActor::InstanceMetadataActor(ComponentContext *owner) : ObjectBase(owner) {}

STATUS InstanceMetadataActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route)
{
    const uint32_t type = event->GetEventId() & 0xFFFF;
    if (type == INSTANCE_METADATA_TYPE_COLLECTION) {
        CollectAndThrowInstanceMetadata(dispatch->Bus, uint32_t(route));
    } else {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid event to InstanceMetadataActor: %08x", type);
    }
    return STATUS_SUCCESS;
}

void InstanceMetadataActor::CollectAndThrowInstanceMetadata(IEventBus *bus, uint32_t repeatLimit)
{
    auto *socket = new Socket(GetOwner());
    if (socket == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to create socket, no mem");
        return;
    }
    STATUS status = socket->Initialize();
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to initialize socket, returned %!STATUS!", status);
        socket->Release();
        return;
    }
    HTTPHelper::ResponseBody document;
    HTTPHelper::ResponseBody signature;
    status = Ask(socket, g_Provider.Requests[0].Text, &document);
    if (QV_SUCCESS(status)) {
        status = Ask(socket, g_Provider.SignatureRequest, &signature);
    }
    socket->Release();
    if (QV_FAILED(status)) {
        return;
    }

    UNICODE_STRING name = {};
    status = UTF8StringToUnicodeString(&name, g_Provider.Name, ULONG(std::strlen(g_Provider.Name)));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not convert platform info request to Unicode: %!STATUS!",
                 status);
        return;
    }
    MetadataTexts texts;
    if (QV_SUCCESS(AnswerToUnicode(reinterpret_cast<const char *>(document.Data), document.Length,
                                   &texts.Metadata)) &&
        QV_SUCCESS(AnswerToUnicode(reinterpret_cast<const char *>(signature.Data), signature.Length,
                                   &texts.Signature))) {
        // The event's receivers run under the lock: none of them asks for a collection.
        std::lock_guard hold(g_CacheLock);
        if (!HoldBackRepeat(&g_Cache, repeatLimit, texts)) {
            ThrowAndCache(bus, g_Provider.Id, &name, METADATA_THROW_MESSAGES, &texts, &g_Cache);
        }
    }
    RtlFreeUnicodeString(&name);
}
