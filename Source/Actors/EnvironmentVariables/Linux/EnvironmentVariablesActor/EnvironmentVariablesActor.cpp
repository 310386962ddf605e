/*
 * Watches process-creation events for an LD_PRELOAD entry in the new process's environment and
 * throws an event with the variable's name and value when there is one. ProcessEvent checks the
 * event and its fields, FindLdPreload scans the environment text, and ConvertedValue holds the
 * converted value until the new event has been thrown. The value found is a view into the incoming
 * event's buffer, so it is used only while that event is being handled. Every way out of
 * ProcessEvent returns STATUS_SUCCESS; failures show in the trace, and an event of the wrong type
 * is also reported to the host.
 */
#include "EnvironmentVariablesActor.h"

#include <cstring>

#include "ComponentFactory.h"
#include "EventThrow.h"
#include "HostServices.h"
#include "IEvent.h"
#include "StringOrHex.h"
#include "Trace.h"

namespace {
constexpr uint16_t EVENT_TYPE_CREATE_PROCESS = 1;
// The line this actor's error report names.
constexpr uint32_t UNEXPECTED_EVENT_LINE = 169;

enum EnvironmentField : uint32_t {
    F_TIME = 1,
    F_UPID = 2,
    F_UTID = 3,
    F_TARGET_PROCESS = 6,
    F_ENVIRONMENT = 1038,
    F_VARIABLE_NAME = 1039,
    F_VARIABLE_VALUE = 1040,
};

constexpr char PRELOAD_ENTRY[] = "LD_PRELOAD=";
// The terminating NUL is not counted: 11 bytes, which makes the smallest entry 12.
constexpr size_t PRELOAD_PREFIX_BYTES = sizeof(PRELOAD_ENTRY) - 1;
// An entry is looked at only while this much of the text is left: the prefix and a NUL.
constexpr size_t SMALLEST_ENTRY_BYTES = PRELOAD_PREFIX_BYTES + 1;
constexpr WCHAR PRELOAD_NAME[] = u"LD_PRELOAD";
// Length leaves out the terminator and MaximumLength includes it: 20 and 22 bytes for the ten
// characters. The cast is needed because the structure's buffer pointer is not const.
constexpr UNICODE_STRING PRELOAD_NAME_STRING = {sizeof(PRELOAD_NAME) - sizeof(WCHAR), sizeof(PRELOAD_NAME),
                                                const_cast<WCHAR *>(PRELOAD_NAME)};

const ThrowMessages ENVIRONMENT_THROW = {
    FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!",
    "Could not fast populate CriticalEnvironmentVariableChanged event: %!STATUS!"};

// The converted value, released at the end of the scope.
class ConvertedValue {
public:
    ConvertedValue() = default;
    ~ConvertedValue()
    {
        if (m_Converted) {
            FreeConvertedString(&m_Text);
        }
    }
    // A copy would share the buffer and free it a second time.
    ConvertedValue(const ConvertedValue &) = delete;
    ConvertedValue &operator=(const ConvertedValue &) = delete;

    STATUS Convert(std::string_view value)
    {
        // The view has no NUL of its own at its end, so the length has to be passed along.
        STATUS status = CStringToUnicodeStringOrHex(&m_Text, value.data(), ULONG(value.size()));
        m_Converted = QV_SUCCESS(status);
        return status;
    }
    const UNICODE_STRING *Get() const { return &m_Text; }

private:
    UNICODE_STRING m_Text = {0, 0, nullptr};
    bool m_Converted = false;
};
} // namespace

// Returns the value of the last LD_PRELOAD entry, or nothing. For "A=1\0LD_PRELOAD=x\0", 17 bytes,
// the first entry moves the position to 4, the second gives "x" and moves it to 17, where the loop
// ends. The result points into the given text and is not NUL-terminated by contract.
std::optional<std::string_view> FindLdPreload(const uint8_t *text, size_t length)
{
    std::optional<std::string_view> found;
    const auto *bytes = reinterpret_cast<const char *>(text);
    size_t at = 0;
    // The position never passes length, so the subtraction cannot wrap. At least 12 bytes left
    // also keeps the 11-byte comparison inside the text.
    while (length - at >= SMALLEST_ENTRY_BYTES) {
        const char *entry = bytes + at;
        const size_t left = length - at;
        const auto *end = static_cast<const char *>(std::memchr(entry, '\0', left));
        const size_t entryBytes = end != nullptr ? size_t(end - entry) : left;
        // An entry shorter than the prefix differs at its NUL, so a match means that entryBytes is
        // at least 11 and the value's length cannot wrap. There is no break here: a later entry
        // replaces an earlier one.
        if (std::memcmp(entry, PRELOAD_ENTRY, PRELOAD_PREFIX_BYTES) == 0) {
            found = std::string_view(entry + PRELOAD_PREFIX_BYTES, entryBytes - PRELOAD_PREFIX_BYTES);
        }
        if (end == nullptr) {
            break;
        }
        at += entryBytes + 1;
    }
    return found;
}

STATUS EnvironmentVariablesActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    // Only the low 16 bits name the type, so ids that differ in the upper half are accepted alike.
    if ((eventId & 0xFFFF) != EVENT_TYPE_CREATE_PROCESS) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Not a CreateProcess event.");
        HostServices::ReportError(CLSID_EnvironmentVariablesActor, STATUS_QV_UNEXPECTED_EVENT,
                                  UNEXPECTED_EVENT_LINE, eventId);
        return STATUS_SUCCESS;
    }
    const void *time = event->GetFieldPointer(F_TIME);
    if (time == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not get ContextTimeStamp from CreateProcess event");
        return STATUS_SUCCESS;
    }
    const void *thread = event->GetFieldPointer(F_UTID);
    if (thread == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not get ContextThreadId from CreateProcess event");
        return STATUS_SUCCESS;
    }
    const void *process = event->GetFieldPointer(F_TARGET_PROCESS);
    if (process == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not get TargetProcessId from CreateProcess event");
        return STATUS_SUCCESS;
    }
    const auto *environment = static_cast<const FieldBuffer *>(event->GetFieldPointer(F_ENVIRONMENT));
    if (environment == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not get EnvironmentVariables from CreateProcess event");
        return STATUS_SUCCESS;
    }
    std::optional<std::string_view> value =
        FindLdPreload(static_cast<const uint8_t *>(environment->Data), environment->Length);
    // Tests presence, not content: "LD_PRELOAD=" followed by a NUL is an empty value and goes on.
    if (!value) {
        return STATUS_SUCCESS;
    }
    ConvertedValue converted;
    STATUS status = converted.Convert(*value);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "error %!STATUS! converting environment variable '%s'", status,
                 "LD_PRELOAD");
        return STATUS_SUCCESS;
    }
    // The new event's process is the created one, taken from the target field, while time and
    // thread are copied as they stand. The fields hold pointers, so converted must stay in scope
    // until the throw below is done.
    const auto fields = EventFields(F_TIME, time, F_UPID, process, F_UTID, thread, F_VARIABLE_NAME,
                                    &PRELOAD_NAME_STRING, F_VARIABLE_VALUE, converted.Get());
    PopulateAndThrow(dispatch->Bus, EVENT_ID_CRITICAL_ENVIRONMENT_VARIABLE, fields.data(), ThrowMode::Queued,
                     ENVIRONMENT_THROW);
    return STATUS_SUCCESS;
}

STATUS EnvironmentVariablesActorFactory(ComponentContext *owner, IObject **object)
{
    if (object == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Output object is NULL.");
        return STATUS_INVALID_PARAMETER_2;
    }
    STATUS status = PlainFactory<EnvironmentVariablesActor>(owner, object);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Cannot allocate Environment Variables Actor.");
    }
    return status;
}
