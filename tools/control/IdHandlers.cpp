// --cid and --aid: the 16-byte customer and agent ids, shown as 32 lower-case hex digits.
#include <cstdio>
#include <cstring>

#include "ControlHandlers.h"
#include "StoreValues.h"

namespace {

constexpr uint32_t ID_BYTES = 16;
constexpr size_t ID_HEX_DIGITS = 2 * ID_BYTES;

// A default-constructed StoredId stands for an absent id; Present turns true only after a
// successful read.
struct StoredId {
    uint8_t Bytes[ID_BYTES] = {};
    uint32_t Length = 0;
    bool Present = false;
};

// Reads the id; absence is not an error.
STATUS ReadId(const char16_t *key, StoredId *id, const char *failureMessage)
{
    // On absence the function returns success with Present untouched, so callers must pass a fresh
    // StoredId and test Present, not just the status.
    STATUS status = ReadStoreValue(key, id->Bytes, sizeof(id->Bytes), &id->Length);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (QV_FAILED(status)) {
        std::fputs(failureMessage, stderr);
        return status;
    }
    id->Present = true;
    return STATUS_SUCCESS;
}

// Prints two digits per byte in storage order, keeping leading zeros: byte 0x0A appears as 0a.
void PrintId(ControlState *state, const char *name, const StoredId &id)
{
    std::printf("%s=\"", name);
    for (uint32_t i = 0; i < id.Length; i++) {
        std::printf("%02x", id.Bytes[i]);
    }
    std::putchar('"');
    PrintSeparator(state);
}

// Accepts both letter cases and returns -1 for other characters, including the terminator.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Exactly 32 hex digits, two per byte in text order.
bool ParseIdText(const char *text, uint8_t *bytes)
{
    // Checking the length first keeps the index 2 * i + 1, at most 31, inside the text.
    if (std::strlen(text) != ID_HEX_DIGITS) {
        return false;
    }
    for (uint32_t i = 0; i < ID_BYTES; i++) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit is the high half: "4f" gives 4 << 4 | 15 = 0x4F. A bad digit later in
        // the text leaves the earlier bytes written, so the caller must drop the array on false.
        bytes[i] = uint8_t(high << 4 | low);
    }
    return true;
}

STATUS SetCid(const StoredId &stored, bool force, const char *value)
{
    // Comes before the text is parsed, so with an id stored and no -f even a malformed value gets
    // the -f message. Both refusals return the status that makes the tool show its usage.
    if (stored.Present && !force) {
        std::fputs("CID is set, but -f was not specified\n", stderr);
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t bytes[ID_BYTES];
    if (!ParseIdText(value, bytes)) {
        std::fprintf(stderr, "Could not convert \"%s\" to GUID\n", value);
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = WriteStoreValue(u"CU", bytes, sizeof(bytes));
    if (QV_FAILED(status)) {
        std::fprintf(stderr, "Could not write CID \"%s\" to config file\n", value);
    }
    return status;
}

// Deleting a stored id needs -f.
STATUS DeleteId(const char16_t *key, const StoredId &stored, bool force, const char *forceMessage,
                const char *failureMessage)
{
    // With no id stored, -f is not needed and the delete still goes to the store, whose status
    // decides the result.
    if (stored.Present && !force) {
        std::fputs(forceMessage, stderr);
        return STATUS_INVALID_PARAMETER;
    }
    STATUS status = DeleteStoreValue(key);
    if (QV_FAILED(status)) {
        std::fputs(failureMessage, stderr);
    }
    return status;
}

} // namespace

STATUS HandleCid(ControlState *state, const char *value)
{
    // The stored id is read in all modes first, since set and delete need to know whether one is
    // there before they can ask for -f.
    StoredId stored;
    STATUS status = ReadId(u"CU", &stored, "Could not read CID from config file\n");
    if (QV_SUCCESS(status) && state->Set) {
        status = SetCid(stored, state->Force, value);
        if (QV_SUCCESS(status)) {
            // Reads back what the store now holds, so -v shows the stored id and not the typed
            // text. The reset matters because ReadId does not clear an old Present.
            stored = StoredId{};
            status = ReadId(u"CU", &stored, "Could not read CID from config file\n");
        }
    } else if (QV_SUCCESS(status) && state->Delete) {
        status = DeleteId(u"CU", stored, state->Force, "CID is set, but -f was not specified\n",
                          TEXT_DELETE_CID_FAILURE);
        // Drops the id read before the delete, so that -v does not print it afterwards.
        stored = StoredId{};
    }
    if (QV_FAILED(status) || !PrintsValues(state)) {
        return status;
    }
    if (!stored.Present) {
        if (!state->Get) {
            // A deleted id has no value line.
            return STATUS_SUCCESS;
        }
        // In get mode a missing customer id is an error, unlike a missing agent id, which
        // HandleAid prints as a normal value.
        std::fputs("CID is not set. Use tavrinctl to set the CID\n", stderr);
        return STATUS_UNSUCCESSFUL;
    }
    PrintId(state, "cid", stored);
    return STATUS_SUCCESS;
}

// The value is ignored: the option table does not offer aid in set mode, so there is just reading
// and deleting.
STATUS HandleAid(ControlState *state, const char *)
{
    StoredId stored;
    STATUS status = ReadId(u"AG", &stored, "Could not read AID from config file\n");
    if (QV_SUCCESS(status) && state->Delete) {
        status = DeleteId(u"AG", stored, state->Force, "AID is set, but -f was not specified\n",
                          TEXT_DELETE_AID_FAILURE);
        stored = StoredId{};
    }
    if (QV_FAILED(status) || !PrintsValues(state)) {
        return status;
    }
    if (stored.Present) {
        PrintId(state, "aid", stored);
    } else {
        // Goes to standard output and takes a separator like a real value, also after a delete
        // with -v.
        std::fputs("aid is not set", stdout);
        PrintSeparator(state);
    }
    return STATUS_SUCCESS;
}
