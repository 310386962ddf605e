// This release's property table ends with key 27: the total memory is neither in it nor read.
#include "HardwareInfoManager.h"

void HardwareInfoManager::PublishTotalMemory() {}

void HardwareInfoManager::QueryTotalMemory(const HardwareSources &) {}
