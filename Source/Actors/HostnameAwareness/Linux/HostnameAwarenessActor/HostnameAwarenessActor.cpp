/*
 * Compares the machine's current host name with the last one announced and throws an event when
 * they differ. ProcessEvent lets GetHostname fill a buffer on the stack, checks it with SameName
 * and passes it to PopulateAndThrow; the members change only after that succeeded. Failures end in
 * a log line or an error report, never in the returned status.
 */
#include "HostnameAwarenessActor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EventThrow.h"
#include "HostServices.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
// Compared with the low 16 bits of the event id: 0x3080034C gives 0x034C, which is 844.
constexpr uint16_t EVENT_TYPE_CHECK_HOSTNAME = 844;
constexpr uint32_t FIELD_HOSTNAME = 56;
// The line this actor's error report names.
constexpr uint32_t UNEXPECTED_EVENT_LINE = 162;
// A host name of up to 64 characters and its NUL.
constexpr size_t HOSTNAME_BUFFER_BYTES = 65;

const ThrowMessages HOSTNAME_THROW = {FAC_ACTORS, "Couldn't instantiate IPopulateEvent: %!STATUS!",
                                      "Couldn't populate event: %!STATUS!"};

// The caller sets Buffer and MaximumLength; Length is written only on success.
STATUS GetHostname(PUNICODE_STRING name)
{
    char bytes[HOSTNAME_BUFFER_BYTES] = {};
    if (gethostname(bytes, sizeof(bytes)) != 0) {
        // Saved first, since tracing may itself change errno.
        const int error = errno;
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "gethostname failed: %!ERRNO!", error);
        return error == ENAMETOOLONG ? STATUS_BUFFER_TOO_SMALL
               : error == EFAULT     ? STATUS_INVALID_PARAMETER
                                     : STATUS_UNSUCCESSFUL;
    }
    ULONG produced = 0;
    // Sizes and the produced count are in bytes, not characters: "alpha" gives 10, and 64 ASCII
    // characters give 128 of the 130 available.
    STATUS status = RtlUTF8ToUnicodeN(name->Buffer, name->MaximumLength, &produced, bytes,
                                      ULONG(strnlen(bytes, sizeof(bytes))));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Failed to convert Hostname: %!STATUS!", status);
        return status;
    }
    name->Length = USHORT(produced);
    return STATUS_SUCCESS;
}

// Compares bytes, so case matters. Two empty names are equal, and a new actor starts with an empty
// one.
bool SameName(const UNICODE_STRING &first, const UNICODE_STRING &second)
{
    return first.Length == second.Length && std::memcmp(first.Buffer, second.Buffer, first.Length) == 0;
}
} // namespace

STATUS HostnameAwarenessActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    const uint32_t eventId = event->GetEventId();
    if ((eventId & 0xFFFF) != EVENT_TYPE_CHECK_HOSTNAME) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Received unexpected event type %i", int(eventId));
        HostServices::ReportError(CLSID_HostnameAwarenessActor, STATUS_QV_UNEXPECTED_EVENT,
                                  UNEXPECTED_EVENT_LINE, eventId);
        return STATUS_SUCCESS;
    }
    // As large as m_Reported, so the copy after a successful throw always fits.
    WCHAR units[sizeof(m_Reported) / sizeof(WCHAR)];
    UNICODE_STRING current = {0, USHORT(sizeof(units)), units};
    STATUS status = GetHostname(&current);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to get hostname %d", int(status));
        return STATUS_SUCCESS;
    }
    if (SameName(current, m_ReportedName)) {
        return STATUS_SUCCESS;
    }
    const auto fields = EventFields(FIELD_HOSTNAME, &current);
    status = PopulateAndThrow(dispatch->Bus, EVENT_ID_HOSTNAME_CHANGED, fields.data(), ThrowMode::Queued,
                              HOSTNAME_THROW);
    if (QV_SUCCESS(status)) {
        std::memcpy(m_Reported, units, current.Length);
        // Buffer already points at m_Reported, so only the length has to follow the copied bytes.
        m_ReportedName.Length = current.Length;
    }
    return STATUS_SUCCESS;
}
