/*
 * Subscribes one object to a fixed list of channels and turns each callback into one tab-separated
 * line appended to the recording file. Initialize opens the file before it registers, because the
 * callbacks write through m_File. The destructor undoes whatever part of that setup was reached,
 * so it also serves an Initialize that failed midway.
 */
#include "ChannelRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "EventRecorder.h"
#include "HostServices.h"
#include "Trace.h"

STATUS ChannelRecorder::Initialize()
{
    m_File = open(RECORDED_EVENTS_PATH, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_File < 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot open %s: errno %d", RECORDED_EVENTS_PATH, errno);
        return STATUS_UNSUCCESSFUL;
    }
    STATUS status =
        HostServices::CreateInstance(static_cast<ComponentContext *>(GetOwner()), CLSID_ChannelProcessor,
                                     IID_ChannelNotificationReg, reinterpret_cast<void **>(&m_Processor));
    if (QV_FAILED(status)) {
        // The destructor tests this pointer, so a failed lookup must leave it null.
        m_Processor = nullptr;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot reach the channel processor: %!STATUS!", status);
        return status;
    }
    for (size_t i = 0; i < std::size(RECORDED_CHANNELS); i++) {
        status = m_Processor->RegisterChannelNotification(RECORDED_CHANNELS[i], this, &m_Registrations[i]);
        if (QV_FAILED(status)) {
            // Channels registered before the failing one stay registered until the destructor
            // runs.
            m_Registrations[i] = nullptr;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

ChannelRecorder::~ChannelRecorder()
{
    if (m_Processor != nullptr) {
        for (ChannelRegistration *registration : m_Registrations) {
            m_Processor->UnregisterChannelNotification(registration);
        }
        m_Processor->Release();
    }
    if (m_File >= 0) {
        close(m_File);
    }
}

void ChannelRecorder::Write(const char *line)
{
    // One write per line: lines never interleave with the event recorder's in the O_APPEND file.
    const size_t length = std::strlen(line);
    if (write(m_File, line, length) != ssize_t(length)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot record a channel call: errno %d", errno);
    }
}

STATUS ChannelRecorder::ProcessingChannelFile(IEventBus *, uint32_t channel, const void *data, size_t size)
{
    uint32_t start = 0, end = 0;
    // The two 32-bit numbers sit at offsets 12 and 16, so 20 bytes are needed; a shorter file is
    // recorded with the range 0-0. Copying them out avoids relying on the data's alignment.
    if (size >= 20) {
        std::memcpy(&start, static_cast<const uint8_t *>(data) + 12, sizeof(start));
        std::memcpy(&end, static_cast<const uint8_t *>(data) + 16, sizeof(end));
    }
    // The longest possible line is 67 characters plus the terminator, so it is never cut.
    char line[96];
    std::snprintf(line, sizeof(line), "CHANNEL\t%u\tfile\t%u-%u\t%zu\n", channel, start, end, size);
    Write(line);
    return STATUS_SUCCESS;
}

STATUS ChannelRecorder::ChannelUpToDate(IEventBus *, uint32_t channel, uint32_t version)
{
    char line[64];
    std::snprintf(line, sizeof(line), "CHANNEL\t%u\tup-to-date\t%u\n", channel, version);
    Write(line);
    return STATUS_SUCCESS;
}
