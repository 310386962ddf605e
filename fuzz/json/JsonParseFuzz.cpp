// Any bytes as a JSON text: the reader never reads outside the text, every key and string it
// reports lies inside the text (or is the keyless marker), and it ends with one of its statuses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Json.h"

namespace {

struct Bounds {
    const char *Begin;
    const char *End;
};

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void CheckEvent(void *context, uint32_t kind, const char *key, int32_t keyLength, const char *string,
                int32_t stringLength, int64_t)
{
    const auto *bounds = static_cast<const Bounds *>(context);
    Check(kind >= JSON_KIND_NULL && kind <= JSON_KIND_OBJECT_END);
    Check(keyLength >= 0);
    Check(key == JSON_KEYLESS || (key >= bounds->Begin && key + keyLength <= bounds->End));
    if (kind == JSON_KIND_STRING) {
        Check(string != nullptr && stringLength >= 0 && string >= bounds->Begin &&
              string + stringLength <= bounds->End);
    } else {
        Check(string == nullptr && stringLength == -1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > JSON_MAXIMUM_TEXT) {
        return 0;
    }
    // Exactly the text and its terminator, so a read past it is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    Bounds bounds{text.data(), text.data() + size};
    STATUS status = JsonParse(text.data(), uint32_t(size), CheckEvent, &bounds);
    Check(status == STATUS_SUCCESS || status == STATUS_FRACTION_SEEN || status == STATUS_INVALID_PARAMETER);
    return 0;
}
