// Tables with one column per release: a suite built for both releases reads the release number
// from the version header and takes the column of the release it runs in.
#pragma once

#include <string_view>

#include "ReleaseVersion.h"

inline constexpr bool EARLIER_RELEASE_BUILD = std::string_view(RELEASE_NUMBER_TEXT) == "8103";

// The current release's value, or the earlier release's in a suite built for 8103.
template <class T> T ByRelease(T current, T earlier)
{
    return EARLIER_RELEASE_BUILD ? earlier : current;
}
