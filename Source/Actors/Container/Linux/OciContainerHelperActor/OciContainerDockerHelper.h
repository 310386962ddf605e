// The container engine's HTTP interface on its Unix socket: each query opens its own connection,
// sends one GET, reads the reply within 2 seconds and closes; the JSON bodies of successful
// replies are walked into the records of OciContainerData.h.
#pragma once

#include <cstdint>
#include <memory>

#include "HTTPHelper.h"
#include "OciContainerData.h"
#include "RtlTypes.h"
#include "Status.h"

inline constexpr char OCI_DOCKER_SOCKET_PATH[] = "/var/run/docker.sock";
// A reply whose HTTP status is not the one the request expects.
inline constexpr STATUS STATUS_UNEXPECTED_HTTP_STATUS = MakeStatus(0xC0000272);
// How long a reply may take, in 100-ns units.
inline constexpr Timestamp OCI_QUERY_TIMEOUT = -2 * 10'000'000LL;

class OciContainerDockerHelper {
public:
    // Sockets are made under the owner's context.
    explicit OciContainerDockerHelper(void *owner) : m_Owner(owner) {}

    // The body of a 200 reply to the request text (terminated behind its length).
    // STATUS_INVALID_BUFFER_SIZE for an empty body, STATUS_UNEXPECTED_HTTP_STATUS for another
    // status; every failure is logged.
    STATUS Query(const char *request, HTTPHelper::ResponseBody *body);

    // The facts of a container or an image by its 32-byte id, and of the engine itself.
    STATUS GetContainerInfo(const uint8_t (&id)[OCI_ID_BYTES], std::unique_ptr<ContainerInfo> *info);
    STATUS GetImageInfo(const uint8_t (&id)[OCI_ID_BYTES], std::unique_ptr<ImageInfo> *info);
    STATUS GetEngineInfo(std::unique_ptr<EngineInfo> *info);

private:
    void *m_Owner;
};
