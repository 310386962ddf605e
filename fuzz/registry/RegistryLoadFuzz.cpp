// Any bytes as Registry.bin. The load keeps what comes before the first damaged node; written back
// and loaded again, that tree must write exactly the same file (nothing read beyond the input,
// nothing invented, nothing lost between load and flush).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "RegistryProvider.h"
#include "Rtl.h"
#include "StrHelp.h"

namespace {

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::string ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads the file and closes the registry again, which writes the file back.
void LoadAndWriteBack(const std::string &path)
{
    PUNICODE_STRING counted = nullptr;
    Check(QV_SUCCESS(ConvertUTF8ToUnicodeString(&counted, path.c_str(), ULONG(path.size()))));
    Check(QV_SUCCESS(OpenRegistryStore(counted)));
    CloseRegistryStore();
    FreeAllocatedString(counted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = "/tmp/registry-fuzz-" + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    LoadAndWriteBack(path);
    const std::string first = ReadWhole(path);
    Check(first.size() <= size); // a written tree is never larger than the input it came from
    LoadAndWriteBack(path);
    Check(ReadWhole(path) == first);
    unlink(path.c_str());
    unlink((path + ".tmp").c_str());
    return 0;
}
