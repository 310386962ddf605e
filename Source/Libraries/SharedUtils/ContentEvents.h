// Event and field ids of content delivery that more than one component uses: the download actor
// reports a finished download, the channel processor takes channel files from it and reports the
// channel versions, which the configuration state and the cloud read.
#pragma once

#include <cstdint>

// The completion of a channel file's download, and the versions of a channel.
inline constexpr uint32_t EVENT_ID_CHANNEL_DOWNLOADED = 0x308001D2;
inline constexpr uint32_t EVENT_ID_CHANNEL_VERSION_REQUIRED = 0x308001D1;

inline constexpr uint32_t FIELD_ID_DOWNLOAD_STATUS = 4;
inline constexpr uint32_t FIELD_ID_TARGET_FILE_NAME = 15;
// The SHA-256 of a downloaded file.
inline constexpr uint32_t FIELD_ID_FILE_SHA256 = 46;
inline constexpr uint32_t FIELD_ID_CHANNEL = 352;
// The active version of the channel.
inline constexpr uint32_t FIELD_ID_CHANNEL_VERSION = 353;
inline constexpr uint32_t FIELD_ID_REQUESTED_CHANNEL_VERSION = 354;
