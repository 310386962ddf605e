// The sensor grouping tags, as the settings store holds them.
#include "ConfigurationLoadedActor.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {
constexpr uint32_t GROUP_TAGS_MAX = 256;
} // namespace

STATUS ReadGroupTags(UNICODE_STRING *groupTags)
{
    *groupTags = {};
    // One zeroed byte more than the length given to the store, so 256 bytes of tags still leave a
    // terminator.
    char tagText[GROUP_TAGS_MAX + 1] = {};
    uint32_t tagLength = GROUP_TAGS_MAX;
    UNICODE_STRING tagName = RtlConstantString(u"GroupTags");
    STATUS status = GetSimpleStoreValue(&tagName, tagText, &tagLength);
    // An unset value is the normal case of a host without tags, not an error.
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to read sensor grouping tags from simple store: %!STATUS!",
                 status);
        return status;
    }
    ANSI_STRING text = {USHORT(tagLength), USHORT(sizeof(tagText)), tagText};
    // The last argument makes the call allocate the UTF-16 buffer, which is why the caller has to
    // free it.
    status = RtlAnsiStringToUnicodeString(groupTags, &text, true);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Sensor grouping tags string conversion failed: %!STATUS!", status);
        *groupTags = {};
    }
    return status;
}
