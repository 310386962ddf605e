#include "ChannelProcessor.h"

// The records the file makes obsolete go (a tag channel keeps them), then one walk from the
// active version takes the file in together with the stored files that follow it.
STATUS ChannelProcessor::ActivateDownloadedFile(IEventBus *bus, LoadedChannel *channel,
                                                const ChannelFileData &file)
{
    return LoadMoreChannelData(bus, channel->ChannelId, &file, true);
}
