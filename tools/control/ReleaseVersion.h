// The release text that --version reports for the sensor this tool ships with.
#pragma once

inline constexpr char16_t RELEASE_VERSION_TEXT[] = u"5.29.9403.0";
