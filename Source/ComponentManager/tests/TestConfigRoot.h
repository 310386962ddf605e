// A configuration root in its fixed-up form (absolute pointers), built in memory with only the
// module records filled in: what the component manager reads of a configuration.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ConfigBlob.h"

class TestConfigRoot {
public:
    TestConfigRoot &Module(const std::string &name, const std::string &suffix,
                           const std::vector<uint32_t> &classIds, uint16_t kind = 1)
    {
        Text &text = m_Texts.emplace_back(Text{name, suffix, {}});
        for (uint32_t classId : classIds) {
            text.ClassIds.push_back(ConfigU32{classId});
        }
        ConfigModuleRecord &record = m_Records.emplace_back();
        record.NameLength = uint16_t(name.size() + 1);
        record.Name.Set(text.Name.c_str());
        record.SuffixLength = uint16_t(suffix.size() + 1);
        record.Suffix.Set(text.Suffix.c_str());
        record.Kind = kind;
        record.ClassCount = uint16_t(classIds.size());
        record.ClassIds.Set(text.ClassIds.data());
        return *this;
    }

    const ConfigRoot *Root()
    {
        m_Root = ConfigRoot{};
        m_Root.ModuleCount = uint16_t(m_Records.size());
        m_Root.Modules.Set(m_Records.data());
        return &m_Root;
    }

private:
    // Stable addresses: the records point into these.
    struct Text {
        std::string Name;
        std::string Suffix;
        std::vector<ConfigU32> ClassIds;
    };
    std::deque<Text> m_Texts;
    std::vector<ConfigModuleRecord> m_Records;
    ConfigRoot m_Root{};
};
