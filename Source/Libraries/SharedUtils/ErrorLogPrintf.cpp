/*
 * Passes a printf-style line on as a va_list; the manager comes without a reference, so nothing is
 * released here.
 */
#include "HostServices.h"
#include "IErrorManager.h"

void ErrorLogPrintf(uint32_t level, uint32_t facility, const char *format, ...)
{
    auto *manager = static_cast<IErrorManager *>(HostServices::GetErrorManager(IID_IErrorManager));
    if (manager == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    manager->LogErrorV(level, facility, format, arguments);
    va_end(arguments);
}
