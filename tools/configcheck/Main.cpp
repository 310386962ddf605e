// configcheck: proves a compiled configuration sound before the program embeds it.
//
//   configcheck BLOB --producers PRODUCERS.json [--stamp FILE]
//   configcheck --list-not-built
//
// The classes the program implements are those of its class table; PRODUCERS.json lists the
// events code throws: [{"producer", "event", "fields": [...]}, ...].
// Prints each problem and exits 1; on success touches the stamp file when one is given.
// --list-not-built prints the ids of the class table's rows whose component is not built yet,
// one a line, for the compiler to leave their components out of the program's configuration.
#include <fstream>
#include <iostream>

#include "BlockChecks.h"
#include "ConfigSoundness.h"
#include "ConfigSource.h"
#include "EcbClassTable.h"

namespace {
std::vector<EventProducer> ReadProducers(const Json &list)
{
    std::vector<EventProducer> producers;
    for (const Json &entry : list) {
        std::string what = "producer " + entry.value("producer", "?");
        AllowOnly(entry, {"producer", "event", "fields"}, what);
        EventProducer producer{ReadText(Member(entry, "producer", what), what),
                               uint32_t(ReadNumber(Member(entry, "event", what), UINT32_MAX, what)),
                               {}};
        for (const Json &field : Member(entry, "fields", what)) {
            producer.Fields.push_back(uint16_t(ReadNumber(field, 0xFFFF, what)));
        }
        producers.push_back(producer);
    }
    return producers;
}
} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"--list-not-built"}) {
        for (const ClassTableRow &row : EcbClassTable) {
            if (row.Factory == NotBuiltFactory) {
                std::cout << "0x" << std::hex << row.ClassId << "\n";
            }
        }
        return std::cout.flush() ? 0 : 1;
    }
    std::string blobPath, producersPath, stampPath;
    for (size_t i = 0; i < arguments.size(); i++) {
        bool hasValue = i + 1 < arguments.size();
        if (arguments[i] == "--producers" && hasValue) {
            producersPath = arguments[++i];
        } else if (arguments[i] == "--stamp" && hasValue) {
            stampPath = arguments[++i];
        } else if (blobPath.empty() && arguments[i][0] != '-') {
            blobPath = arguments[i];
        } else {
            blobPath.clear();
            break;
        }
    }
    if (blobPath.empty() || producersPath.empty()) {
        std::cerr << "usage: configcheck BLOB --producers PRODUCERS.json [--stamp FILE]\n";
        return 2;
    }
    try {
        SoundnessInputs inputs;
        for (const ClassTableRow &row : EcbClassTable) {
            inputs.ImplementedClasses.insert(row.ClassId);
        }
        inputs.Producers = ReadProducers(ReadJsonFile(producersPath));
        inputs.BlockChecks = ComponentBlockChecks();
        std::vector<std::string> problems = CheckConfigSoundness(ReadFileBytes(blobPath), inputs);
        for (const std::string &problem : problems) {
            std::cerr << "configcheck: " << blobPath << ": " << problem << "\n";
        }
        if (!problems.empty()) {
            return 1;
        }
        if (!stampPath.empty()) {
            std::ofstream(stampPath, std::ios::trunc) << "sound\n";
        }
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "configcheck: " << error.what() << "\n";
        return 1;
    }
}
