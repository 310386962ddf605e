#include "ChannelProcessor.h"
#include "Trace.h"

// The file is taken in on its own: the records it makes obsolete go (a failure there is only
// logged), its content is handed out and the channel's active version becomes its end version.
// Then a walk from there loads the stored files that follow it. That walk does not start again
// from version 0 when nothing follows: the file at hand has just reached that version.
STATUS ChannelProcessor::ActivateDownloadedFile(IEventBus *bus, LoadedChannel *channel,
                                                const ChannelFileData &file)
{
    const GENERIC_CHANNEL_FILE_HEADER &header = file.Header;
    if (header.ContentFormat != TAG_CHANNEL_FORMAT) {
        STATUS maintained = m_Store.PathMaintenance(header.ChannelId, header.StartVersion, header.EndVersion);
        if (QV_FAILED(maintained)) {
            QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "PathMaintenance failed: %!STATUS!", maintained);
        }
    }
    STATUS status = ProcessChannelFile(bus, file);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CHANNEL_PROCESSOR, "Failure processing channel file: %!STATUS!", status);
        return status;
    }
    channel->Context.ActiveVersion = header.EndVersion;
    return LoadMoreChannelData(bus, channel->ChannelId, nullptr, false);
}
