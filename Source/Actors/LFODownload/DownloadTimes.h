// The download actor's own clock seam: how long a transfer may stall or a send take (30 s each),
// and the slice in which a wait for data looks at the bus's stop. Tests shorten them.
#pragma once

#include <cstdint>

struct DownloadTimes {
    uint32_t StallMilliseconds = 30000;
    uint32_t SendMilliseconds = 30000;
    uint32_t SliceMilliseconds = 1000;
};

DownloadTimes GetDownloadTimes();
void SetDownloadTimes(const DownloadTimes &times);
