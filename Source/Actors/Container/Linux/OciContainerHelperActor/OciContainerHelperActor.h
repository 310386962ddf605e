// The container actor answers four requests: it gives a container process event the container's
// id as bytes, and it asks the container engine (Docker, on its Unix socket) about a container, an
// image or the engine itself and publishes what it learns. It keeps nothing between requests;
// each query has its own connection.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "IEventBus.h"

// Requests and their replies.
inline constexpr uint32_t EVENT_ID_OCI_CONTAINER_PROCESS_REQUEST = 0x3100051E;
inline constexpr uint32_t EVENT_ID_OCI_CONTAINER_PROCESS = 0x3100051F;
inline constexpr uint32_t EVENT_ID_OCI_CONTAINER_INFO_REQUEST = 0x3080052A;
inline constexpr uint32_t EVENT_ID_OCI_CONTAINER_INFO = 0x3080052B;
inline constexpr uint32_t EVENT_ID_OCI_IMAGE_INFO_REQUEST = 0x3080052E;
inline constexpr uint32_t EVENT_ID_OCI_IMAGE_INFO = 0x3080052F;
inline constexpr uint32_t EVENT_ID_OCI_ENGINE_INFO_REQUEST = 0x30800531;
inline constexpr uint32_t EVENT_ID_OCI_ENGINE_INFO = 0x30800532;

enum OciFieldId : uint32_t {
    OCI_FIELD_TARGET_PROCESS_ID = 6, // the process's UID
    OCI_FIELD_COMMAND_LINE = 14,
    OCI_FIELD_EFFECTIVE_UID = 107,
    OCI_FIELD_EFFECTIVE_GID = 108,
    OCI_FIELD_CONTAINER_ID_TEXT = 1753, // 64 hexadecimal characters
    OCI_FIELD_CONTAINER_ID = 1754,      // 32 bytes
    OCI_FIELD_IMAGE_ID = 1759,
    OCI_FIELD_OOM_KILLED = 1760,
    OCI_FIELD_PID = 1761,
    OCI_FIELD_NAME = 1762,
    OCI_FIELD_CGROUP = 1763,
    OCI_FIELD_LINKS = 1764,
    OCI_FIELD_PUBLISH_ALL_PORTS = 1765,
    OCI_FIELD_PRIVILEGED = 1766,
    OCI_FIELD_READONLY_ROOTFS = 1767,
    OCI_FIELD_DEVICES = 1768,
    OCI_FIELD_OOM_KILL_DISABLE = 1769,
    OCI_FIELD_USER = 1770,
    OCI_FIELD_TTY = 1771,
    OCI_FIELD_ENV = 1772, // often secrets: never written to the trace log
    OCI_FIELD_IMAGE = 1773,
    OCI_FIELD_LABELS = 1774,
    OCI_FIELD_IP_ADDRESS = 1775,
    OCI_FIELD_MOUNTS = 1776,
    OCI_FIELD_REQUESTED_IMAGE_ID = 1777, // 32 bytes
    OCI_FIELD_REPO_TAGS = 1778,
    OCI_FIELD_REPO_DIGESTS = 1779,
    OCI_FIELD_IMAGE_LABELS = 1780,
    OCI_FIELD_ENGINE_TYPE = 1781,
    OCI_FIELD_ENGINE_VERSION = 1782,
    OCI_FIELD_INDEX_SERVER_ADDRESS = 1783,
};

// Values of the engine type field.
inline constexpr uint32_t OCI_ENGINE_DOCKER = 1;
inline constexpr uint32_t OCI_ENGINE_OTHER = 2;

class OciContainerHelperActor : public Implements<IActor> {
public:
    explicit OciContainerHelperActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Always succeeds: a request that cannot be answered is logged and gets no reply.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~OciContainerHelperActor() override = default;
};
