/*
 * Requests are dispatched on the low 16 bits of their event id, and each answered one ends in a
 * queued reply event. A container process request is answered from its own fields alone, while the
 * other three pass an engine type check and then query the engine through a helper that lives for
 * that one request. The handlers check the fields they need before they open a connection, and
 * echo the requester's fields in the reply. Any failure ends the request without a reply, and its
 * status goes no further than ProcessEvent.
 */
#include "OciContainerHelperActor.h"

#include <cstring>

#include "EventThrow.h"
#include "IEventBus.h"
#include "OciContainerDockerHelper.h"
#include "Trace.h"

namespace {
// These are the low 16 bits of the request ids in the header: 0x3100051E & 0xFFFF is 0x051E, which
// is 1310. A request id and its constant here must change together.
constexpr uint32_t EVENT_TYPE_CONTAINER_PROCESS = 1310;
constexpr uint32_t EVENT_TYPE_CONTAINER_INFO = 1322;
constexpr uint32_t EVENT_TYPE_IMAGE_INFO = 1326;
constexpr uint32_t EVENT_TYPE_ENGINE_INFO = 1329;

constexpr ThrowMessages THROW_MESSAGES = {FAC_ACTORS, "Failed to create PopulateEvent: %!STATUS!",
                                          "FastPopulate failed: %!STATUS!"};

// The request's field; null (logged) when the request lacks it.
const void *RequiredField(IEvent *event, uint32_t fieldId)
{
    // The pointer is untyped, so each caller must cast it to the type that this field id carries.
    const void *field = event->GetFieldPointer(fieldId);
    if (field == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Request %08x lacks field %u", event->GetEventId(), fieldId);
    }
    return field;
}

// A 32-byte id field as its bytes; STATUS_INVALID_PARAMETER (logged) for any other length.
STATUS IdOf(const void *field, uint32_t fieldId, uint8_t (&id)[OCI_ID_BYTES])
{
    const auto *buffer = static_cast<const FieldBuffer *>(field);
    // The length is checked before the copy because id has room for exactly 32 bytes and the copy
    // reads that many from the field.
    if (buffer->Length != OCI_ID_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Field %u holds %u bytes, not an id", fieldId, buffer->Length);
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(id, buffer->Data, OCI_ID_BYTES);
    return STATUS_SUCCESS;
}

// Only Docker is asked; the engine request also refuses a type it does not know.
STATUS CheckEngine(const void *engineType, bool engineRequest)
{
    const uint32_t type = *static_cast<const uint32_t *>(engineType);
    if (type == OCI_ENGINE_DOCKER) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Container engine type %u is not supported", type);
    // Type 2 gives STATUS_NOT_IMPLEMENTED for every request. Type 7 gives STATUS_INVALID_PARAMETER
    // for an engine request, but STATUS_NOT_IMPLEMENTED for a container or image request.
    return engineRequest && type != OCI_ENGINE_OTHER ? STATUS_INVALID_PARAMETER : STATUS_NOT_IMPLEMENTED;
}

// Republishes the request with the container id as 32 bytes in place of its text. The engine type
// is copied without a check, since no engine is asked here.
STATUS ContainerProcess(IEventBus *bus, IEvent *event)
{
    // The order matters: values[i] belongs to COPIED[i], and the reply below picks the values by
    // index. The time stamp, for example, is third here and is read as values[2].
    static constexpr uint32_t COPIED[] = {OCI_FIELD_TARGET_PROCESS_ID, OCI_FIELD_COMMAND_LINE,
                                          FIELD_ID_TIME_STAMP,         OCI_FIELD_ENGINE_TYPE,
                                          OCI_FIELD_EFFECTIVE_UID,     OCI_FIELD_EFFECTIVE_GID};
    const void *values[std::size(COPIED)];
    for (size_t i = 0; i < std::size(COPIED); i++) {
        values[i] = RequiredField(event, COPIED[i]);
        if (values[i] == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    const auto *idText = static_cast<PCUNICODE_STRING>(RequiredField(event, OCI_FIELD_CONTAINER_ID_TEXT));
    if (idText == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t id[OCI_ID_BYTES];
    STATUS status = UnicodeStringToSha256Hash(idText, id);
    if (QV_FAILED(status)) {
        return status;
    }
    // The buffer only points at the local id, so both must live until PopulateAndThrow has
    // returned.
    const FieldBuffer idBuffer{OCI_ID_BYTES, id};
    const auto fields =
        EventFields(OCI_FIELD_TARGET_PROCESS_ID, values[0], OCI_FIELD_COMMAND_LINE, values[1],
                    OCI_FIELD_CONTAINER_ID, &idBuffer, FIELD_ID_TIME_STAMP, values[2], OCI_FIELD_ENGINE_TYPE,
                    values[3], OCI_FIELD_EFFECTIVE_UID, values[4], OCI_FIELD_EFFECTIVE_GID, values[5]);
    return PopulateAndThrow(bus, EVENT_ID_OCI_CONTAINER_PROCESS, fields.data(), ThrowMode::Queued,
                            THROW_MESSAGES);
}

// The engine's record of the id the request's field holds.
template <class Record>
STATUS AskById(OciContainerDockerHelper *engine, const void *idField, uint32_t fieldId,
               STATUS (OciContainerDockerHelper::*ask)(const uint8_t (&)[OCI_ID_BYTES],
                                                       std::unique_ptr<Record> *),
               std::unique_ptr<Record> *info)
{
    // A field of the wrong length fails here, before a connection is opened. The method pointer
    // decides which query runs, and its record type fixes Record.
    uint8_t id[OCI_ID_BYTES];
    STATUS status = IdOf(idField, fieldId, id);
    return QV_SUCCESS(status) ? (engine->*ask)(id, info) : status;
}

STATUS ContainerInfoReply(IEventBus *bus, OciContainerDockerHelper *engine, const void *idField)
{
    std::unique_ptr<ContainerInfo> info;
    STATUS status =
        AskById(engine, idField, OCI_FIELD_CONTAINER_ID, &OciContainerDockerHelper::GetContainerInfo, &info);
    if (QV_FAILED(status)) {
        return status;
    }
    // The engine gives the image id as text, and the reply carries it as bytes. An id that cannot
    // be converted, such as the empty one left by a missing Image value, ends the request without
    // a reply although the rest of the record was read.
    uint8_t imageId[OCI_ID_BYTES];
    status = UnicodeStringToSha256Hash(info->ImageId.Text(), imageId);
    if (QV_FAILED(status)) {
        return status;
    }
    const FieldBuffer imageBuffer{OCI_ID_BYTES, imageId};
    // The list alternates field ids and value pointers, and each pointer must match the type of
    // its field: Text() for strings, an address for numbers and flags, a FieldBuffer for ids. Most
    // of them point into info, which therefore has to outlive the call below. The container id is
    // the request's own field, passed on unchanged.
    const auto fields = EventFields(
        OCI_FIELD_CONTAINER_ID, idField, OCI_FIELD_IMAGE_ID, &imageBuffer, OCI_FIELD_OOM_KILLED,
        &info->OomKilled, OCI_FIELD_PID, &info->Pid, OCI_FIELD_NAME, info->Name.Text(), OCI_FIELD_CGROUP,
        info->Cgroup.Text(), OCI_FIELD_LINKS, info->Links.Text(), OCI_FIELD_PUBLISH_ALL_PORTS,
        &info->PublishAllPorts, OCI_FIELD_PRIVILEGED, &info->Privileged, OCI_FIELD_READONLY_ROOTFS,
        &info->ReadonlyRootfs, OCI_FIELD_DEVICES, info->Devices.Text(), OCI_FIELD_OOM_KILL_DISABLE,
        &info->OomKillDisable, OCI_FIELD_USER, info->User.Text(), OCI_FIELD_TTY, &info->Tty, OCI_FIELD_IMAGE,
        info->Image.Text(), OCI_FIELD_LABELS, info->Labels.Text(), OCI_FIELD_ENV, info->Env.Text(),
        OCI_FIELD_IP_ADDRESS, &info->IpAddress, OCI_FIELD_MOUNTS, info->Mounts.Text());
    return PopulateAndThrow(bus, EVENT_ID_OCI_CONTAINER_INFO, fields.data(), ThrowMode::Queued,
                            THROW_MESSAGES);
}

STATUS ImageInfoReply(IEventBus *bus, OciContainerDockerHelper *engine, const void *idField)
{
    std::unique_ptr<ImageInfo> info;
    STATUS status = AskById(engine, idField, OCI_FIELD_REQUESTED_IMAGE_ID,
                            &OciContainerDockerHelper::GetImageInfo, &info);
    if (QV_FAILED(status)) {
        return status;
    }
    // The requested id is passed back unchanged, which lets a receiver match the reply to its
    // request.
    const auto fields = EventFields(OCI_FIELD_REQUESTED_IMAGE_ID, idField, OCI_FIELD_REPO_TAGS,
                                    info->RepoTags.Text(), OCI_FIELD_REPO_DIGESTS, info->RepoDigests.Text(),
                                    OCI_FIELD_IMAGE_LABELS, info->Labels.Text());
    return PopulateAndThrow(bus, EVENT_ID_OCI_IMAGE_INFO, fields.data(), ThrowMode::Queued, THROW_MESSAGES);
}

STATUS EngineInfoReply(IEventBus *bus, OciContainerDockerHelper *engine, IEvent *event,
                       const void *engineType)
{
    // Both ids are only carried over into the reply. They are fetched first so that an incomplete
    // request fails before the engine is asked.
    const void *uid = RequiredField(event, OCI_FIELD_EFFECTIVE_UID);
    const void *gid = RequiredField(event, OCI_FIELD_EFFECTIVE_GID);
    if (uid == nullptr || gid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_ptr<EngineInfo> info;
    STATUS status = engine->GetEngineInfo(&info);
    if (QV_FAILED(status)) {
        return status;
    }
    const auto fields =
        EventFields(OCI_FIELD_ENGINE_TYPE, engineType, OCI_FIELD_EFFECTIVE_UID, uid, OCI_FIELD_EFFECTIVE_GID,
                    gid, OCI_FIELD_ENGINE_VERSION, info->Version.Text(), OCI_FIELD_INDEX_SERVER_ADDRESS,
                    info->IndexServerAddress.Text());
    return PopulateAndThrow(bus, EVENT_ID_OCI_ENGINE_INFO, fields.data(), ThrowMode::Queued, THROW_MESSAGES);
}

// The three requests that ask the engine.
STATUS EngineRequest(IEventBus *bus, void *owner, IEvent *event, uint32_t type)
{
    const void *engineType = RequiredField(event, OCI_FIELD_ENGINE_TYPE);
    if (engineType == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The type is checked before the helper exists, so a request for another engine never reaches
    // the Docker socket.
    STATUS status = CheckEngine(engineType, type == EVENT_TYPE_ENGINE_INFO);
    if (QV_FAILED(status)) {
        return status;
    }
    OciContainerDockerHelper engine(owner);
    if (type == EVENT_TYPE_ENGINE_INFO) {
        return EngineInfoReply(bus, &engine, event, engineType);
    }
    // The engine request has returned above, so whatever is not a container request here is an
    // image request. The id is read from field 1754 for a container and from field 1777 for an
    // image.
    const uint32_t idFieldId =
        type == EVENT_TYPE_CONTAINER_INFO ? OCI_FIELD_CONTAINER_ID : OCI_FIELD_REQUESTED_IMAGE_ID;
    const void *idField = RequiredField(event, idFieldId);
    if (idField == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return type == EVENT_TYPE_CONTAINER_INFO ? ContainerInfoReply(bus, &engine, idField)
                                             : ImageInfoReply(bus, &engine, idField);
}
} // namespace

STATUS OciContainerHelperActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    // The upper half of the event id plays no part in the choice: 0x3080052A and 0x052A would both
    // select the container request.
    const uint32_t type = event->GetEventId() & 0xFFFF;
    switch (type) {
    case EVENT_TYPE_CONTAINER_PROCESS:
        (void)ContainerProcess(dispatch->Bus, event);
        break;
    case EVENT_TYPE_CONTAINER_INFO:
    case EVENT_TYPE_IMAGE_INFO:
    case EVENT_TYPE_ENGINE_INFO:
        (void)EngineRequest(dispatch->Bus, GetOwner(), event, type);
        break;
    default:
        // An unknown type is logged and then reported as success, like a request that failed.
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid event type %i to OciContainerHelperActor", int(type));
        break;
    }
    // A request that cannot be answered has been logged where it failed.
    return STATUS_SUCCESS;
}
