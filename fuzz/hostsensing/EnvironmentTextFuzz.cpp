// Environment texts of CreateProcess events: any bytes; a value found lies inside the text and
// follows an "LD_PRELOAD=" there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EnvironmentVariablesActor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<uint8_t> text(data, data + size);
    std::optional<std::string_view> value = FindLdPreload(text.data(), text.size());
    if (value) {
        const auto *begin = reinterpret_cast<const char *>(text.data());
        if (value->data() < begin + 11 || value->data() + value->size() > begin + text.size() ||
            std::memcmp(value->data() - 11, "LD_PRELOAD=", 11) != 0 ||
            std::memchr(value->data(), '\0', value->size())) {
            std::abort();
        }
    }
    return 0;
}
