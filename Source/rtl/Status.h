// Status codes of the agent and its tools: 32-bit values in the NT status layout.
// A value is a success when it is not negative; callers test only the sign, so warnings
// (0x8xxxxxxx) count as failures. The system's own codes set the customer bit:
// 0xE0GGNNNN errors and 0x60GGNNNN informational successes (GG the component group).
#pragma once

#include <cstdint>

// Gives every result one signed 32-bit number, so that a single comparison with zero decides
// between success and failure. The top bit of the hexadecimal value becomes the sign, which makes
// values from 0x80000000 upwards negative. Constants are written as unsigned hexadecimal, pass
// through MakeStatus, and are then tested with QV_SUCCESS or QV_FAILED. The two tests are exact
// opposites, so one of them is enough at a call site. Outcomes that share a sign can be told apart
// only by comparing with the constant itself.
typedef int32_t STATUS;

// Success covers more than zero: STATUS_PENDING (0x103, decimal 259) passes too. Code that needs a
// finished result has to compare with STATUS_SUCCESS or exclude the other values first.
constexpr bool QV_SUCCESS(STATUS s)
{
    return s >= 0;
}
// For example, 0x80000005 becomes -2147483643 and 0xC0000001 becomes -1073741823, so both fail
// here.
constexpr bool QV_FAILED(STATUS s)
{
    return s < 0;
}
// Takes the value unsigned because a literal such as 0xC0000001 does not fit in int32_t. The
// explicit cast keeps the bit pattern and turns the top bit into the sign.
constexpr STATUS MakeStatus(uint32_t value)
{
    return static_cast<STATUS>(value);
}

// Standard values.
inline constexpr STATUS STATUS_SUCCESS = MakeStatus(0x00000000);
// Not negative, so an expired wait passes QV_SUCCESS. Compare by value where a timeout must be
// handled differently from completion.
inline constexpr STATUS STATUS_TIMEOUT = MakeStatus(0x00000102);
inline constexpr STATUS STATUS_PENDING = MakeStatus(0x00000103);
inline constexpr STATUS STATUS_FRACTION_SEEN = MakeStatus(0x00000105);
inline constexpr STATUS STATUS_GUARD_PAGE_VIOLATION = MakeStatus(0x80000001);
// Negative although it is only a warning, so QV_FAILED is true. A caller that can use a truncated
// result must check for this value before its general failure branch.
inline constexpr STATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
inline constexpr STATUS STATUS_PARTIAL_COPY = MakeStatus(0x8000000D);
// Counts as a failure by sign, so a loop that takes it as the normal end of an enumeration has to
// compare for it before testing QV_FAILED.
inline constexpr STATUS STATUS_NO_MORE_ENTRIES = MakeStatus(0x8000001A);
// ConcatenateUnicodeStrings returns this for a combined byte length of exactly 0xFFFF.
inline constexpr STATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
inline constexpr STATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
inline constexpr STATUS STATUS_INFO_LENGTH_MISMATCH = MakeStatus(0xC0000004);
inline constexpr STATUS STATUS_ACCESS_VIOLATION = MakeStatus(0xC0000005);
inline constexpr STATUS STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
inline constexpr STATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
inline constexpr STATUS STATUS_END_OF_FILE = MakeStatus(0xC0000011);
inline constexpr STATUS STATUS_NO_MEMORY = MakeStatus(0xC0000017);
inline constexpr STATUS STATUS_ALREADY_COMMITTED = MakeStatus(0xC0000021);
inline constexpr STATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
inline constexpr STATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
inline constexpr STATUS STATUS_INVALID_PARAMETER_MIX = MakeStatus(0xC0000030);
inline constexpr STATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
inline constexpr STATUS STATUS_DATA_ERROR = MakeStatus(0xC000003E);
inline constexpr STATUS STATUS_SECTION_TOO_BIG = MakeStatus(0xC0000040);
inline constexpr STATUS STATUS_UNSUPPORTED_REVISION = MakeStatus(0xC0000058);
inline constexpr STATUS STATUS_REVISION_MISMATCH = MakeStatus(0xC0000059);
// The string helpers return this when text plus its terminator cannot be described by a 16-bit
// byte length.
inline constexpr STATUS STATUS_INTEGER_OVERFLOW = MakeStatus(0xC0000095);
inline constexpr STATUS STATUS_MUTANT_NOT_OWNED = MakeStatus(0xC0000098);
// What the string helpers report when an allocation yields null. STATUS_NO_MEMORY is a different
// value, so a comparison with one does not catch the other.
inline constexpr STATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
inline constexpr STATUS STATUS_INSTANCE_NOT_AVAILABLE = MakeStatus(0xC00000AB);
inline constexpr STATUS STATUS_IO_TIMEOUT = MakeStatus(0xC00000B5);
inline constexpr STATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
inline constexpr STATUS STATUS_INTERNAL_ERROR = MakeStatus(0xC00000E5);
inline constexpr STATUS STATUS_INVALID_USER_BUFFER = MakeStatus(0xC00000E8);
// The eight numbered values are consecutive: parameter n is 0xC00000EE + n, so parameter 8 gives
// 0xC00000F6. Keep them in step if one is ever added.
inline constexpr STATUS STATUS_INVALID_PARAMETER_1 = MakeStatus(0xC00000EF);
inline constexpr STATUS STATUS_INVALID_PARAMETER_2 = MakeStatus(0xC00000F0);
inline constexpr STATUS STATUS_INVALID_PARAMETER_3 = MakeStatus(0xC00000F1);
inline constexpr STATUS STATUS_INVALID_PARAMETER_4 = MakeStatus(0xC00000F2);
inline constexpr STATUS STATUS_INVALID_PARAMETER_5 = MakeStatus(0xC00000F3);
inline constexpr STATUS STATUS_INVALID_PARAMETER_6 = MakeStatus(0xC00000F4);
inline constexpr STATUS STATUS_INVALID_PARAMETER_7 = MakeStatus(0xC00000F5);
inline constexpr STATUS STATUS_INVALID_PARAMETER_8 = MakeStatus(0xC00000F6);
inline constexpr STATUS STATUS_FILE_CORRUPT_ERROR = MakeStatus(0xC0000102);
inline constexpr STATUS STATUS_NAME_TOO_LONG = MakeStatus(0xC0000106);
inline constexpr STATUS STATUS_CONNECTION_IN_USE = MakeStatus(0xC0000108);
inline constexpr STATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
inline constexpr STATUS STATUS_INVALID_ADDRESS = MakeStatus(0xC0000141);
inline constexpr STATUS STATUS_KEY_DELETED = MakeStatus(0xC000017C);
inline constexpr STATUS STATUS_TOO_LATE = MakeStatus(0xC0000189);
inline constexpr STATUS STATUS_INVALID_BUFFER_SIZE = MakeStatus(0xC0000206);
inline constexpr STATUS STATUS_ADDRESS_ALREADY_EXISTS = MakeStatus(0xC000020A);
inline constexpr STATUS STATUS_CONNECTION_DISCONNECTED = MakeStatus(0xC000020C);
// FindAndExtractSubString returns this when either pattern is absent, and does so without a trace
// line.
inline constexpr STATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225);
inline constexpr STATUS STATUS_FAIL_CHECK = MakeStatus(0xC0000229);
inline constexpr STATUS STATUS_UNSUPPORTED_COMPRESSION = MakeStatus(0xC000025F);
inline constexpr STATUS STATUS_DRIVER_UNABLE_TO_LOAD = MakeStatus(0xC000026C);
inline constexpr STATUS STATUS_NOINTERFACE = MakeStatus(0xC00002B9);
// Unlike the standard values above, this one has a nonzero facility, 0x01A, in its upper half. The
// customer bit is clear, so it does not belong to the system's own range.
inline constexpr STATUS STATUS_LOG_FULL = MakeStatus(0xC01A001D);

// The system's own values met by the shared code. Components that own further values
// declare them beside their code, named with the component.
inline constexpr STATUS STATUS_QV_INVALID_CONTENT = MakeStatus(0xE0000002);
inline constexpr STATUS STATUS_QV_UNSUPPORTED_CONTENT = MakeStatus(0xE0000003);
inline constexpr STATUS STATUS_QV_MISSING_EVENT_FIELDS = MakeStatus(0xE0000008);
inline constexpr STATUS STATUS_QV_INVALID_FIELD = MakeStatus(0xE0000009);
inline constexpr STATUS STATUS_QV_INVALID_EVENT_ID = MakeStatus(0xE000000F);
inline constexpr STATUS STATUS_QV_UNSUPPORTED_LENGTH = MakeStatus(0xE0000010);
inline constexpr STATUS STATUS_QV_MANIFEST_SIZE = MakeStatus(0xE000001E);
// Reads as component group 0x02, number 0x0007, under the error prefix 0xE0. The next value,
// 0xE003000D, is group 0x03, number 0x000D.
inline constexpr STATUS STATUS_QV_HASH_MISMATCH = MakeStatus(0xE0020007);
inline constexpr STATUS STATUS_QV_NO_ACTIVE_BUS = MakeStatus(0xE003000D);
inline constexpr STATUS STATUS_QV_SET_FIELD_FAILED = MakeStatus(0xE003000E);
inline constexpr STATUS STATUS_QV_BAD_FIELD_SIZE = MakeStatus(0xE0080016);
inline constexpr STATUS STATUS_QV_OPERAND_LENGTHS_DIFFER = MakeStatus(0xE0080017);
inline constexpr STATUS STATUS_QV_FIELD_ABSENT = MakeStatus(0xE0100031);
inline constexpr STATUS STATUS_QV_HEAP_NODE_ALREADY_IN_HEAP = MakeStatus(0xE0110041);
// The 0x60 prefix leaves the top bit clear, so this passes QV_SUCCESS, while its counterpart for a
// node already in the heap fails. Only a comparison by value reveals that the node was not there.
inline constexpr STATUS STATUS_QV_HEAP_NODE_NOT_IN_HEAP = MakeStatus(0x60110015);
// What sources and actors report to the error manager: a failure of their own work (the kernel
// modules not loaded, a bad counter), and an event of a type they do not take.
inline constexpr STATUS STATUS_QV_SOURCE_FAILURE = MakeStatus(0xE0120000);
inline constexpr STATUS STATUS_QV_UNEXPECTED_EVENT = MakeStatus(0xE0120001);
// Both routing outcomes are successes by sign. QV_FAILED cannot show that an event went nowhere;
// compare with this value for that.
inline constexpr STATUS STATUS_QV_EVENT_NOT_ROUTED = MakeStatus(0x60030002);
inline constexpr STATUS STATUS_QV_EVENT_ROUTED = MakeStatus(0x60030003);
