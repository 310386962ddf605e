// Key 28: the machine's total memory in bytes, 0 when the system cannot tell.
#include "HardwareInfoManager.h"
#include "Trace.h"

void HardwareInfoManager::PublishTotalMemory()
{
    Publish(HW_PROPERTY_TOTAL_MEMORY, &m_TotalMemory, sizeof(m_TotalMemory));
}

void HardwareInfoManager::QueryTotalMemory(const HardwareSources &sources)
{
    if (!sources.TotalMemory(&m_TotalMemory)) {
        m_TotalMemory = 0;
        QV_TRACE(TRACE_WARNING, FAC_HARDWARE_INFO, "Failed to obtain system memory: %!STATUS!",
                 STATUS_UNSUCCESSFUL);
    }
}
