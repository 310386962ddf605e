// A channel-file consumer of the recording agent: it registers with the channel processor for the
// configuration's non-tag channels and writes a line per call to RECORDED_EVENTS_PATH,
// "CHANNEL\tNUMBER\tfile\tSTART-END\tSIZE" or "CHANNEL\tNUMBER\tup-to-date\tVERSION", so the system
// tier can check what reaches a consumer.
#pragma once

#include "IChannelNotification.h"

#include <cstdint>
#include <iterator>

inline constexpr uint32_t CLSID_ChannelRecorder = 0x00000FE1;
// The channels of ConfigZero whose files go to consumers (the others are tag channels).
inline constexpr uint32_t RECORDED_CHANNELS[] = {12, 20, 59, 211, 212};

class ChannelRecorder : public Implements<IChannelFileConsumer> {
public:
    explicit ChannelRecorder(ComponentContext *owner) : ObjectBase(owner) {}
    // Opens the file and registers for the channels.
    STATUS Initialize();

    STATUS ProcessingChannelFile(IEventBus *bus, uint32_t channel, const void *data, size_t size) override;
    STATUS ChannelUpToDate(IEventBus *bus, uint32_t channel, uint32_t version) override;

protected:
    ~ChannelRecorder() override;

private:
    void Write(const char *line);

    int m_File = -1;
    IChannelNotificationReg *m_Processor = nullptr;
    ChannelRegistration *m_Registrations[std::size(RECORDED_CHANNELS)] = {};
};
