/*
 * Builds the store's path in the install directory and turns counted paths into UTF-8 text that
 * lives as long as its holder.
 */
#include "StorePath.h"

#include "InstallPath.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

STATUS BuildNetworkContainStorePath(PUNICODE_STRING *path)
{
    static const UNICODE_STRING kName = RtlConstantString(u"networkcontainstore");
    *path = BuildInstallPath(nullptr, &kName);
    if (*path == nullptr) {
        QV_TRACE(TRACE_WARNING, FAC_STORAGE, "Failed to build network containment store path");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

StorePathText::~StorePathText()
{
    // Null when Convert was never called.
    if (m_Text != nullptr) {
        FreePool(m_Text, POOL_TAG_STRHELP);
    }
}

STATUS StorePathText::Convert(PCUNICODE_STRING path)
{
    // Not kept, since callers use the text as a C string.
    ULONG length = 0;
    return UnicodeStringToUTF8String(&m_Text, &length, path);
}
