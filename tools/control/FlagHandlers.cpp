// --feature (the agent flag word AFLAGS) and --message-log (the raw kernel-message log switch):
// settings the agent re-reads on SIGHUP, so both signal it when --update is given.
#include <cstdio>
#include <cstring>
#include <string>

#include "ControlHandlers.h"
#include "Pool.h"
#include "StoreValues.h"

namespace {

// Counts characters without the terminator: 255 are accepted, 256 are refused.
constexpr size_t LONGEST_FEATURE_LIST = 255;
// Allocation and release of the word buffer must use the same tag.
constexpr uint32_t POOL_TAG_CONTROL = PoolTag("QVct");

struct FeatureName {
    const char *Name;
    uint32_t Bit;
};

// Names shown for the bits of the word; only the first two can be set here.
constexpr FeatureName FEATURE_NAMES[] = {
    {"enableLog", 0x1},
    {"disableLogBuffer", 0x2},
    {"disableOsfm", 0x10000},
    {"emulateUpdate", 0x20000},
};
// The parser stops at this count, so the order of the table matters: a name moved into the first
// two places becomes settable. "disableOsfm" is shown when its bit is stored but refused as input.
constexpr size_t SETTABLE_FEATURES = 2;

// Folds the comma-separated words into a mask; "none" clears what came before it.
STATUS ParseFeatureList(const char *value, uint32_t *mask)
{
    size_t length = std::strlen(value);
    auto *words = static_cast<char *>(AllocatePool(PagedPool, length + 1, POOL_TAG_CONTROL));
    if (words == nullptr) {
        std::fputs("Out of Memory, giving up\n", stderr);
        return STATUS_NO_MEMORY;
    }
    // The words are cut by overwriting commas with terminators, which needs a writable copy; the
    // extra byte carries the terminator.
    std::memcpy(words, value, length + 1);
    STATUS status = STATUS_SUCCESS;
    uint32_t result = 0;
    char *word = words;
    // Words are applied from left to right. "enableLog,disableLogBuffer" gives 0x1 | 0x2 = 0x3,
    // and "enableLog,none,disableLogBuffer" gives 0x2. An empty word, from an empty value or a
    // trailing comma, matches no name and is refused.
    for (;;) {
        char *comma = std::strchr(word, ',');
        if (comma != nullptr) {
            *comma = '\0';
        }
        bool known = false;
        if (std::strcmp(word, "none") == 0) {
            result = 0;
            known = true;
        }
        for (size_t i = 0; i < SETTABLE_FEATURES && !known; i++) {
            if (std::strcmp(word, FEATURE_NAMES[i].Name) == 0) {
                result |= FEATURE_NAMES[i].Bit;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "not a valid feature switch: %s\n", word);
            status = STATUS_UNSUCCESSFUL;
            // Leaves the loop instead of returning, so the buffer is still freed below. The mask
            // may then be partial, and SetFeatures ignores it on failure.
            break;
        }
        if (comma == nullptr) {
            break;
        }
        word = comma + 1;
    }
    FreePool(words, POOL_TAG_CONTROL);
    *mask = result;
    return status;
}

// The new mask replaces the whole stored word without reading it first, so bits such as 0x10000
// that were set before are lost.
STATUS SetFeatures(const ControlState *state, const char *value)
{
    if (std::strlen(value) > LONGEST_FEATURE_LIST) {
        std::fprintf(stderr, "\"%s\" is not a valid value for --feature\n", value);
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t mask = 0;
    STATUS status = ParseFeatureList(value, &mask);
    if (QV_FAILED(status)) {
        return status;
    }
    status = WriteStoreU32(u"AFLAGS", mask);
    if (QV_FAILED(status)) {
        std::fprintf(stderr, "Could not write feature \"%s\" to config\n", value);
        return status;
    }
    // The signal must follow the write, because the agent answers it by reading the setting again.
    if (state->Update) {
        SendSighupToSensor();
    }
    return STATUS_SUCCESS;
}

STATUS PrintFeatures(ControlState *state)
{
    uint32_t mask = 0;
    STATUS status = ReadStoreU32(u"AFLAGS", &mask);
    // Tested ahead of the general failure check, so an unset word is reported as a normal value
    // and the run goes on.
    if (status == STATUS_NOT_FOUND) {
        std::fputs("feature is not set", stdout);
        // This line counts as a printed value; without the countdown the last value of the run
        // would end in a comma instead of a full stop.
        PrintSeparator(state);
        return STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        std::fprintf(stderr, "Could not get feature from config file %x\n", uint32_t(status));
        return status;
    }
    std::string names;
    for (const FeatureName &feature : FEATURE_NAMES) {
        if ((mask & feature.Bit) != 0) {
            names += names.empty() ? "" : ",";
            names += feature.Name;
        }
    }
    // Bits without a name show up in the hex part alone: 0x5 prints "feature=enableLog (hex
    // bitmask: 5)", and 0 prints an empty name list.
    std::printf("feature=%s (hex bitmask: %x)", names.c_str(), mask);
    PrintSeparator(state);
    return STATUS_SUCCESS;
}

STATUS SetMessageLog(const ControlState *state, const char *value)
{
    bool on = false;
    if (!ParseSwitch(value, &on)) {
        std::fprintf(stderr, "\"%s\" is not a valid value for --message-log\n", value);
        return STATUS_INVALID_PARAMETER;
    }
    // Stored as a single byte, 0 or 1, which is the range PrintMessageLog accepts.
    const uint8_t stored = on ? 1 : 0;
    STATUS status = WriteStoreValue(u"MessageLog", &stored, sizeof(stored));
    if (QV_FAILED(status)) {
        std::fprintf(stderr, "Could not write message log \"%s\" to config file\n", value);
        return status;
    }
    if (on) {
        std::fputs("WARNING!!!\nFeature can only be disabled via tavrinctl\n", stdout);
    }
    if (state->Update) {
        SendSighupToSensor();
    }
    return STATUS_SUCCESS;
}

// A failed read or an unknown value goes to standard error and leaves the separator count as it
// was.
STATUS PrintMessageLog(ControlState *state)
{
    uint8_t stored = 0;
    uint32_t length = 0;
    STATUS status = ReadStoreValue(u"MessageLog", &stored, sizeof(stored), &length);
    if (QV_FAILED(status)) {
        std::fputs("Could not read message log setting from config file\n", stderr);
        return status;
    }
    // One byte can hold up to 255, so a value other than 0 and 1 is reported instead of being
    // taken for true.
    if (stored > 1) {
        std::fputs("Unknown message log value!\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    std::printf("message-log=%s", stored != 0 ? "true" : "false");
    PrintSeparator(state);
    return STATUS_SUCCESS;
}

// Both flag options set first (when the run sets) and then show the stored value when the run
// prints values; a failed set shows nothing.
STATUS SetThenPrint(ControlState *state, const char *value, STATUS (*set)(const ControlState *, const char *),
                    STATUS (*print)(ControlState *))
{
    if (state->Set) {
        STATUS status = set(state, value);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    // The printer reads the store again, so after a set it shows what was really stored and not
    // the text given. It needs a writable state because the separator counts down in it.
    return PrintsValues(state) ? print(state) : STATUS_SUCCESS;
}

} // namespace

STATUS HandleFeature(ControlState *state, const char *value)
{
    return SetThenPrint(state, value, SetFeatures, PrintFeatures);
}

STATUS HandleMessageLog(ControlState *state, const char *value)
{
    return SetThenPrint(state, value, SetMessageLog, PrintMessageLog);
}
