/*
 * Moves a holder from borrowing a string to owning a copy of it. Current tells the states apart:
 * while it points at Owned the holder owns the text, and ReleaseMarshaledString frees only then.
 */
#include "MarshaledString.h"

#include "Rtl.h"
#include "Trace.h"

namespace {
const UNICODE_STRING kEmptyString{0, 0, nullptr};
}

void InitializeMarshaledString(MarshaledString *holder, PCUNICODE_STRING string)
{
    holder->Current = string != nullptr ? string : &kEmptyString;
    holder->Owned = UNICODE_STRING{0, 0, nullptr};
    holder->Status = STATUS_SUCCESS;
}

STATUS Marshal(MarshaledString *holder)
{
    if (QV_FAILED(holder->Status)) {
        return holder->Status;
    }
    // A second call finds the copy already captured and does not duplicate it again.
    if (holder->Current == nullptr || holder->Current == &holder->Owned) {
        return holder->Status;
    }
    // An empty string is captured without allocating, so its Owned buffer stays null, with no
    // terminator.
    if (holder->Current->Length == 0) {
        holder->Owned = UNICODE_STRING{0, 0, nullptr};
        holder->Current = &holder->Owned;
        return holder->Status;
    }
    STATUS status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE |
                                                  RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING,
                                              holder->Current, &holder->Owned);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Failed marshaling string: %!STATUS!", status);
        // Null keeps the release from touching Owned, and the stored status makes later calls fail
        // alike.
        holder->Current = nullptr;
        holder->Status = status;
        return status;
    }
    holder->Current = &holder->Owned;
    return holder->Status;
}

void ReleaseMarshaledString(MarshaledString *holder)
{
    if (holder->Current == &holder->Owned) {
        RtlFreeUnicodeString(&holder->Owned);
    }
}
