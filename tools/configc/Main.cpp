// configc: compiles configuration sources into a blob, and embeds a blob in C++ source.
//
//   configc compile [--release] [--base-dir DIR] [--settings FILE] [--overlay FILE] [--set NAME=VALUE]...
//                   [--leave-out CLASSES] -o BLOB SOURCE.json...
//   configc embed BLOB OUT.cpp SYMBOL
//
// Build settings override the sources' "settings": first those of the --settings file's
// "settings" object, then each --set, whose value is read as JSON when it parses as JSON and
// otherwise as text. --leave-out names a file of class ids (one a line) whose components are
// left out (LeaveOut.h). --overlay names a release's overlay (ReleaseOverlay.h): its settings
// override as a --settings file's do, the rest applies after the settings and the left-out
// classes. Outputs are replaced only when the whole step succeeds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "ConfigCompiler.h"
#include "EmbedBlob.h"
#include "LeaveOut.h"
#include "ReleaseOverlay.h"

namespace {
int Usage()
{
    std::cerr << "usage: configc compile [--release] [--base-dir DIR] [--settings FILE] [--overlay FILE] "
                 "[--set NAME=VALUE]... [--leave-out CLASSES] -o BLOB SOURCE.json...\n"
                 "       configc embed BLOB OUT.cpp SYMBOL\n";
    return 2;
}

// Writes beside the destination, then renames over it.
void WriteAtomically(const std::string &path, const void *data, size_t size)
{
    std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(static_cast<const char *>(data), std::streamsize(size));
        if (!file.flush()) {
            throw ConfigError("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, path);
}

int Compile(const std::vector<std::string> &arguments)
{
    BlockOptions options;
    Json overrides = Json::object();
    std::string output;
    std::vector<Json> inputs;
    std::set<uint32_t> leftOut;
    ReleaseOverlay overlay;
    for (size_t i = 0; i < arguments.size(); i++) {
        const std::string &argument = arguments[i];
        bool hasValue = i + 1 < arguments.size();
        if (argument == "--release") {
            options.Release = true;
        } else if (argument == "--base-dir" && hasValue) {
            options.BaseDirectory = arguments[++i];
        } else if (argument == "--settings" && hasValue) {
            Json settings = ReadJsonFile(arguments[++i]);
            for (const auto &item : Member(settings, "settings", "settings file").items()) {
                overrides[item.key()] = item.value();
            }
        } else if (argument == "--overlay" && hasValue) {
            overlay = ReadReleaseOverlay(ReadJsonFile(arguments[++i]));
            for (const auto &item : overlay.Settings.items()) {
                overrides[item.key()] = item.value();
            }
        } else if (argument == "--leave-out" && hasValue) {
            std::ifstream file(arguments[++i]);
            std::string line;
            while (std::getline(file, line)) {
                if (!line.empty()) {
                    leftOut.insert(uint32_t(std::stoul(line, nullptr, 0)));
                }
            }
            if (file.bad()) {
                throw ConfigError("cannot read " + arguments[i]);
            }
        } else if (argument == "-o" && hasValue) {
            output = arguments[++i];
        } else if (argument == "--set" && hasValue) {
            std::string setting = arguments[++i];
            size_t equals = setting.find('=');
            if (equals == std::string::npos) {
                return Usage();
            }
            std::string value = setting.substr(equals + 1);
            Json parsed = Json::parse(value, nullptr, false);
            overrides[setting.substr(0, equals)] = parsed.is_discarded() ? Json(value) : parsed;
        } else if (!argument.empty() && argument[0] != '-') {
            inputs.push_back(ReadJsonFile(argument));
        } else {
            return Usage();
        }
    }
    if (output.empty() || inputs.empty()) {
        return Usage();
    }
    Json source = ApplyReleaseOverlay(
        LeaveOutClasses(SubstituteSettings(MergeSources(inputs), overrides), leftOut), overlay);
    std::vector<uint8_t> blob = CompileConfiguration(source, options);
    WriteAtomically(output, blob.data(), blob.size());
    return 0;
}

int Embed(const std::vector<std::string> &arguments)
{
    if (arguments.size() != 3) {
        return Usage();
    }
    std::string text = EmbeddedBlobSource(ReadFileBytes(arguments[0]), arguments[2]);
    WriteAtomically(arguments[1], text.data(), text.size());
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return Usage();
    }
    std::string command = argv[1];
    std::vector<std::string> arguments(argv + 2, argv + argc);
    try {
        if (command == "compile") {
            return Compile(arguments);
        }
        if (command == "embed") {
            return Embed(arguments);
        }
    } catch (const std::exception &error) {
        std::cerr << "configc: " << error.what() << "\n";
        return 1;
    }
    return Usage();
}
