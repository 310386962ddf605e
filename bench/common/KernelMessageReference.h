// The least any reader of a kernel message does, whatever it does next: copy the payload, convert
// the texts it publishes (an exec's path and command line) and look its ids up (three lookups in a
// map). The kernel link's benchmarks measure their messages against it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KernelLinkTestSupport.h"
#include "StrHelp.h"

class KernelMessageReference {
public:
    KernelMessageReference()
    {
        for (uint64_t id = 0; id < 1024; id++) {
            m_Ids[id] = id * 7;
        }
        const KernelLinkTest::ExecPayload exec;
        m_Texts[0] = exec.Path;
        m_Texts[1] = exec.Arguments;
    }

    // One message's work (texts: how many of the exec's two texts it converts); a value that
    // depends on all of it.
    uint64_t Read(const std::vector<uint8_t> &payload, size_t texts) const
    {
        std::vector<uint8_t> copy(payload);
        uint64_t sum = 0;
        for (size_t i = 0; i < texts; i++) {
            UNICODE_STRING text;
            if (QV_SUCCESS(CStringToUnicodeString(&text, m_Texts[i].c_str(), ULONG(m_Texts[i].size())))) {
                sum += text.Length;
                FreePool(text.Buffer, POOL_TAG_STRHELP);
            }
        }
        for (uint64_t key : {41u, 40u, 39u}) {
            sum += m_Ids.find(key + copy[0])->second;
        }
        return sum;
    }

private:
    std::map<uint64_t, uint64_t> m_Ids;
    std::string m_Texts[2];
};
