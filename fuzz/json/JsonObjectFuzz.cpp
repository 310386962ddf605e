// Any bytes as key/value pairs (split at 0xFF bytes): whatever they hold, the object written reads
// back as exactly one object with one string member per pair, because every quote, backslash and
// control byte is escaped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Json.h"

namespace {

// Splits the input into texts, pairs them up as keys and values, has JsonCreateObject write them
// and feeds the result to JsonParse. CountEvent tallies what the reader reports into a Count, and
// the tallies are compared with the number of pairs. A failed check aborts, which the fuzzer
// records as a crash.
void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

struct Count {
    uint32_t Strings = 0;
    uint32_t Others = 0;
    uint32_t Objects = 0;
    uint32_t Ends = 0;
};

void CountEvent(void *context, uint32_t kind, const char *, int32_t, const char *, int32_t, int64_t)
{
    auto *count = static_cast<Count *>(context);
    if (kind == JSON_KIND_STRING) {
        count->Strings++;
    } else if (kind == JSON_KIND_OBJECT_START) {
        count->Objects++;
    } else if (kind == JSON_KIND_OBJECT_END) {
        count->Ends++;
    } else {
        count->Others++;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFF) {
            parts.emplace_back();
        } else {
            parts.back() += char(data[i]);
        }
    }
    std::vector<const char *> keys, values;
    std::vector<uint32_t> keyLengths, valueLengths;
    // A last part without a partner is dropped: three parts give one pair, and empty input gives
    // none. An empty key becomes "k" before its pointer is taken, since growing the string
    // afterwards could move its bytes.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty()) {
            parts[i].push_back('k');
        }
        keys.push_back(parts[i].data());
        keyLengths.push_back(uint32_t(parts[i].size()));
        values.push_back(parts[i + 1].data());
        valueLengths.push_back(uint32_t(parts[i + 1].size()));
    }
    std::vector<char> buffer(size * 6 + 64);
    uint32_t length = uint32_t(buffer.size());
    STATUS status = JsonCreateObject(buffer.data(), &length, keys.data(), keyLengths.data(), values.data(),
                                     valueLengths.data(), uint32_t(keys.size()));
    Check(status == STATUS_SUCCESS);
    Check(buffer[length] == '\0');
    Count count;
    Check(JsonParse(buffer.data(), length, CountEvent, &count) == STATUS_SUCCESS);
    Check(count.Objects == 1 && count.Ends == 1 && count.Others == 0 && count.Strings == keys.size());
    return 0;
}
