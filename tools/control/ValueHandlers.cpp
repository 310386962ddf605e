// Options that map one-to-one onto a stored value: the on/off switches --apd and --fkm (u32 0
// or 1) and the texts --aph, --app and --trace (stored without terminator).
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ControlHandlers.h"
#include "StoreValues.h"

namespace {

// Shows what reading an option's stored value gave: the value (through showValue), that it is not
// set, or the read failure, which ends the run's output with that status.
template <class ShowValue>
STATUS ShowStoredValue(ControlState *state, const char *name, const char *readFailure, STATUS readStatus,
                       ShowValue showValue)
{
    // Absence has to be tested before the general failure check, since STATUS_NOT_FOUND is itself
    // a failing status. It ends in success, with a separator like a real value.
    if (readStatus == STATUS_NOT_FOUND) {
        std::printf("%s is not set", name);
    } else if (QV_FAILED(readStatus)) {
        std::fputs(readFailure, stderr);
        return readStatus;
    } else {
        showValue();
    }
    PrintSeparator(state);
    return STATUS_SUCCESS;
}

// What sets one on/off option apart from another; HandleSwitch supplies the shared behaviour.
// WriteFailure is used as a printf format and must hold exactly one %s, while the other two
// messages are printed as they stand.
struct SwitchOption {
    const char16_t *Key;
    const char *Name;
    const char *WriteFailure; // %s: the value given
    const char *ReadFailure;
    const char *DeleteFailure;
};

constexpr SwitchOption APP_PROXY_DISABLE = {
    u"DP", "apd", "Could not write application proxy disable \"%s\" to config file\n",
    "Could not read app proxy disable from config file\n", TEXT_DELETE_APD_FAILURE};
constexpr SwitchOption FUZZY_KERNEL_MATCH = {
    u"FKM", "fkm", "Could not write fuzzy kernel match \"%s\" to config file\n",
    "Could not read fuzzy kernel match from config file\n", TEXT_DELETE_FKM_FAILURE};

// Applies a set or delete, then reads the switch back and shows it if PrintsValues says so. A
// refused value returns before the store is touched.
STATUS HandleSwitch(const SwitchOption &option, ControlState *state, const char *value)
{
    STATUS status = STATUS_SUCCESS;
    if (state->Set) {
        bool on = false;
        if (!ParseSwitch(value, &on)) {
            std::fprintf(stderr, "\"%s\" is not a valid value for --%s\n", value, option.Name);
            return STATUS_INVALID_PARAMETER;
        }
        // Stores a normalised number, so "TRUE", "true" and "1" all leave the same value behind.
        status = WriteStoreU32(option.Key, on ? 1 : 0);
        if (QV_FAILED(status)) {
            std::fprintf(stderr, option.WriteFailure, value);
            return status;
        }
    } else if (state->Delete) {
        // Deleting a switch that was never set is no error.
        status = DeleteStoreValue(option.Key);
        if (QV_FAILED(status) && status != STATUS_NOT_FOUND) {
            std::fputs(option.DeleteFailure, stderr);
            return status;
        }
    }
    if (!PrintsValues(state)) {
        return STATUS_SUCCESS;
    }
    uint32_t stored = 0;
    status = ReadStoreU32(option.Key, &stored);
    // The callback captures by reference, which works because ShowStoredValue calls it before
    // returning, and only after a successful read. Any nonzero number shows as TRUE, so a stored 7
    // does too.
    return ShowStoredValue(state, option.Name, option.ReadFailure, status,
                           [&] { std::printf("%s=%s", option.Name, stored != 0 ? "TRUE" : "FALSE"); });
}

// Matches whole words in lower case only: "info" is accepted, "INFO" and "information" are not.
// The on/off switches, by contrast, ignore case.
bool IsTraceLevel(const char *text)
{
    for (const char *level : {"none", "err", "warn", "info", "debug"}) {
        if (std::strcmp(text, level) == 0) {
            return true;
        }
    }
    return false;
}

// Describes one text option for SetText and HandleText. ReadCapacity must not exceed the 256-byte
// buffer in HandleText, and must be at least LongestValue if every accepted text is to be read
// back whole. WriteFailure and NotAllowed are printf formats with one %s each.
struct TextOption {
    const char16_t *Key;
    const char *Name;
    size_t LongestValue;   // longest text accepted by a set
    uint32_t ReadCapacity; // most bytes read back
    const char *WriteFailure;
    const char *ReadFailure;
    const char *DeleteFailure;
    bool SignalAgent;                  // with --update the agent re-reads the value at once
    bool (*Allowed)(const char *text); // null when any text will do
    const char *NotAllowed;            // %s: the value refused by Allowed
};

constexpr TextOption APP_PROXY_HOST = {u"APH",
                                       "aph",
                                       255,
                                       255,
                                       "Could not write application proxy host \"%s\" to config\n",
                                       "Could not read application proxy host from config file\n",
                                       TEXT_DELETE_APH_FAILURE,
                                       false,
                                       nullptr,
                                       nullptr};
// SetText counts characters, so "65535" fits the limit of 5 and "100000" is refused.
constexpr TextOption APP_PROXY_PORT = {u"APP",
                                       "app",
                                       5,
                                       5,
                                       TEXT_WRITE_APP_FAILURE,
                                       "Could not read application proxy port from config file\n",
                                       TEXT_DELETE_APP_FAILURE,
                                       false,
                                       nullptr,
                                       nullptr};
// The one text option here with a fixed word list and a signal to the agent. Every listed level is
// far shorter than 100 characters, so the list decides what is accepted.
constexpr TextOption TRACE_LEVEL = {u"TRACE",
                                    "trace",
                                    100,
                                    100,
                                    "Could not write trace level \"%s\" to config\n",
                                    "Could not get trace level from config file\n",
                                    "Could not delete the trace level from config file \n",
                                    true,
                                    IsTraceLevel,
                                    "not a valid trace option: %s\n"};

// Checks the length, then the allowed words, and writes only when both pass. Both refusals return
// STATUS_INVALID_PARAMETER, which makes RunOptions show the usage text.
STATUS SetText(const TextOption &option, const ControlState *state, const char *value)
{
    if (std::strlen(value) > option.LongestValue) {
        std::fprintf(stderr, "\"%s\" is not a valid value for --%s\n", value, option.Name);
        return STATUS_INVALID_PARAMETER;
    }
    if (option.Allowed != nullptr && !option.Allowed(value)) {
        std::fprintf(stderr, option.NotAllowed, value);
        return STATUS_INVALID_PARAMETER;
    }
    // The length leaves out the terminator, so "info" is stored as 4 bytes and readers must go by
    // the stored length.
    STATUS status = WriteStoreValue(option.Key, value, uint32_t(std::strlen(value)));
    if (QV_FAILED(status)) {
        std::fprintf(stderr, option.WriteFailure, value);
        return status;
    }
    // Comes after the successful write, so that the agent finds the new value when it re-reads.
    // SendSighupToSensor returns nothing, so a failed signal does not turn the set into a failure.
    if (option.SignalAgent && state->Update) {
        SendSighupToSensor();
    }
    return STATUS_SUCCESS;
}

// Sets or deletes first, then shows what the store holds. A plain get skips both branches and goes
// straight to the read.
STATUS HandleText(const TextOption &option, ControlState *state, const char *value)
{
    STATUS status = STATUS_SUCCESS;
    if (state->Set) {
        status = SetText(option, state, value);
    } else if (state->Delete) {
        status = DeleteStoreValue(option.Key);
        // Makes no exception for STATUS_NOT_FOUND, unlike HandleSwitch.
        if (QV_FAILED(status)) {
            std::fputs(option.DeleteFailure, stderr);
        }
    }
    if (QV_FAILED(status) || !PrintsValues(state)) {
        return status;
    }
    // Large enough for the biggest ReadCapacity in the records above, 255. Nothing terminates the
    // text, so it is printed with the length the read returned.
    char text[256];
    uint32_t length = 0;
    status = ReadStoreValue(option.Key, text, option.ReadCapacity, &length);
    return ShowStoredValue(state, option.Name, option.ReadFailure, status,
                           [&] { std::printf("%s=%.*s", option.Name, int(length), text); });
}

} // namespace

// This and the handlers below bind one option record to the (state, value) signature that
// RunOptions calls through the option table.
STATUS HandleApd(ControlState *state, const char *value)
{
    return HandleSwitch(APP_PROXY_DISABLE, state, value);
}

STATUS HandleFkm(ControlState *state, const char *value)
{
    return HandleSwitch(FUZZY_KERNEL_MATCH, state, value);
}

STATUS HandleAph(ControlState *state, const char *value)
{
    return HandleText(APP_PROXY_HOST, state, value);
}

STATUS HandleApp(ControlState *state, const char *value)
{
    return HandleText(APP_PROXY_PORT, state, value);
}

STATUS HandleTrace(ControlState *state, const char *value)
{
    return HandleText(TRACE_LEVEL, state, value);
}
