// --rfm-state, --version, --billing and --tags.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ControlHandlers.h"
#include "ReleaseVersion.h"
#include "Rtl.h"
#include "StoreValues.h"

namespace {

// The index is the number kept in the store: "default" is 0 and "metered" is 1. Reordering the
// list would change the meaning of values already stored, so new types belong at the end.
constexpr const char *BILLING_TYPES[] = {"default", "metered"};
// Both the longest list a set accepts and the size of the read buffer, so a list of exactly 256
// characters can still be read back.
constexpr uint32_t LONGEST_TAG_LIST = 256;

// Letters, digits, '/', '-', '_' and ',' with no empty tag: no leading, trailing or double comma.
bool TagsAreWellFormed(const char *tags)
{
    size_t length = std::strlen(tags);
    // The empty text is tested first because length - 1 would wrap around for it.
    if (length == 0 || length > LONGEST_TAG_LIST || tags[0] == ',' || tags[length - 1] == ',') {
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        // isalnum is undefined for negative values, which a plain char above 127 can be.
        unsigned char c = static_cast<unsigned char>(tags[i]);
        bool allowed = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == ',';
        // Looking one character ahead is fine at the last one, where tags[i + 1] is the
        // terminator. "a,,b" is refused at i = 1, while "web,db/eu-1" passes.
        if (!allowed || (c == ',' && tags[i + 1] == ',')) {
            return false;
        }
    }
    return true;
}

// Text carries no terminator: only its first Length bytes count, and only while Present is true.
struct StoredTags {
    char Text[LONGEST_TAG_LIST];
    uint32_t Length = 0;
    bool Present = false;
};

// Turns absence into success with Present false, so callers can tell "not set" from a failed read.
// Other failures are reported here and returned.
STATUS ReadTags(StoredTags *tags)
{
    STATUS status = ReadStoreValue(u"GroupTags", tags->Text, sizeof(tags->Text), &tags->Length);
    tags->Present = QV_SUCCESS(status);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        std::fputs("Could not read the sensor grouping tags from config file\n", stderr);
    }
    return status;
}

// Changes the stored tags for a set or, failing that, a delete. Existing tags are replaced or
// removed only with -f, while a first set needs no force. The caller must have filled stored from
// the store beforehand.
STATUS ChangeTags(const ControlState *state, const StoredTags &stored, const char *value)
{
    if (state->Set) {
        if (stored.Present && !state->Force) {
            std::fputs("Sensor grouping tags are already set, but -f was not specified\n", stderr);
            return STATUS_INVALID_PARAMETER;
        }
        if (!TagsAreWellFormed(value)) {
            std::fputs("Sensor grouping tags have an invalid format\n", stderr);
            // A different status from the missing -f case: RunOptions prints the usage text only
            // for STATUS_INVALID_PARAMETER, so malformed tags end the run without it.
            return STATUS_INVALID_PARAMETER_1;
        }
        STATUS status = WriteStoreValue(u"GroupTags", value, uint32_t(std::strlen(value)));
        if (QV_FAILED(status)) {
            std::fprintf(stderr, "Could not write the sensor grouping tags '%s' to config file\n", value);
        }
        return status;
    }
    if (stored.Present && !state->Force) {
        std::fputs("Sensor grouping tags are set, but -f was not specified\n", stderr);
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = DeleteStoreValue(u"GroupTags");
    if (QV_FAILED(status)) {
        std::fputs("Could not delete the sensor grouping tags from config file\n", stderr);
    }
    return status;
}

} // namespace

// Only reads, whatever the mode, and ignores the value. An absent setting is a normal answer and
// still gets its separator; a stored number above 1 is a failure, so 2 prints no state.
STATUS HandleRfmState(ControlState *state, const char *)
{
    uint32_t rfm = 0;
    STATUS status = ReadStoreU32(u"RFM", &rfm);
    if (status == STATUS_NOT_FOUND) {
        std::fputs("rfm-state is not set", stdout);
    } else if (QV_FAILED(status)) {
        std::fputs("Could not read RFM state from config file\n", stderr);
        return status;
    } else if (rfm > 1) {
        std::fputs("Unknown RFM rfm-state!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    } else {
        std::printf("rfm-state=%s", rfm == 1 ? "true" : "false");
    }
    PrintSeparator(state);
    return STATUS_SUCCESS;
}

STATUS HandleVersion(ControlState *state, const char *)
{
    UNICODE_STRING version = RtlConstantString(RELEASE_VERSION_TEXT);
    ANSI_STRING text{};
    // The last argument asks for the result buffer to be allocated, so it has to be released with
    // RtlFreeAnsiString once printed.
    STATUS status = RtlUnicodeStringToAnsiString(&text, &version, true);
    if (QV_FAILED(status)) {
        std::fputs(TEXT_VERSION_CONVERSION_FAILURE, stderr);
        return status;
    }
    // Printed by length, since the counted string's Length decides where it ends.
    std::printf("version = %.*s", int(text.Length), text.Buffer);
    RtlFreeAnsiString(&text);
    if (VERSION_LINE_TAKES_SEPARATOR) {
        PrintSeparator(state);
    }
    return STATUS_SUCCESS;
}

// Changes the setting first if asked to, then reads it back from the store for display. What is
// printed after a set is thus the stored value, not an echo of the argument.
STATUS HandleBilling(ControlState *state, const char *value)
{
    STATUS status = STATUS_SUCCESS;
    if (state->Set) {
        uint32_t type = 0;
        // Leaves type at the index of the match, or at the list's size when nothing matches:
        // "metered" stops at 1, and an unknown word ends at 2 and is refused. The comparison is
        // case-sensitive.
        while (type < std::size(BILLING_TYPES) && std::strcmp(value, BILLING_TYPES[type]) != 0) {
            type++;
        }
        if (type == std::size(BILLING_TYPES)) {
            std::fprintf(stderr, "\"%s\" is not a valid value for --billing\n", value);
            return STATUS_INVALID_PARAMETER;
        }
        status = WriteStoreU32(u"BT", type);
        if (QV_FAILED(status)) {
            std::fprintf(stderr, "Could not write billing \"%s\" to config file\n", value);
        }
    } else if (state->Delete) {
        status = DeleteStoreValue(u"BT");
        if (QV_FAILED(status)) {
            std::fputs("Could not delete billing from config file\n", stderr);
        }
    }
    if (QV_FAILED(status) || !PrintsValues(state)) {
        return status;
    }
    uint32_t type = 0;
    status = ReadStoreU32(u"BT", &type);
    if (status == STATUS_NOT_FOUND) {
        std::fputs("billing is not set", stdout);
    } else if (QV_FAILED(status)) {
        std::fputs("Could not read billing setting from config file\n", stderr);
        return status;
    } else if (type < std::size(BILLING_TYPES)) {
        std::printf("billing=%s", BILLING_TYPES[type]);
    } else {
        // A stored number outside the list, such as 5, is shown as a warning and still counts as
        // success.
        std::printf("WARNING: unknown billing type configured (ID = %u)", type);
    }
    PrintSeparator(state);
    return STATUS_SUCCESS;
}

STATUS HandleTags(ControlState *state, const char *value)
{
    StoredTags stored;
    STATUS status = ReadTags(&stored);
    // The first read must succeed before anything is changed, because ChangeTags needs to know
    // whether tags are present.
    if (QV_SUCCESS(status) && (state->Set || state->Delete)) {
        status = ChangeTags(state, stored, value);
        if (QV_SUCCESS(status) && PrintsValues(state)) {
            // Refreshes stored, which still describes the tags before the change; without this the
            // old list would be printed.
            status = ReadTags(&stored);
        }
    }
    if (QV_FAILED(status) || !PrintsValues(state)) {
        return status;
    }
    if (stored.Present) {
        std::printf("tags=%.*s", int(stored.Length), stored.Text);
    } else {
        std::fputs("Sensor grouping tags are not set", stdout);
    }
    PrintSeparator(state);
    return STATUS_SUCCESS;
}
