// Guest-side driver of the containment policy in the real kernel: the agent's policy manager, made
// by class id as the agent makes it, over the real filtering implementation, rule proxy and
// containment module. It starts the manager, prints "ready contained 0|1", then reads one command
// per line and answers each with one line:
//
//   contain                      ContainMachine: "status 0x........"
//   release                      UncontainMachine: "status 0x........"
//   contained                    IsContained: "contained 0|1"
//   whitelist [NETWORK/BITS]...  delivers an IP whitelist channel file of these networks (IPv4 or
//                                IPv6; none: an empty list) and reports the channel up to date:
//                                "status 0x........"
//   whitelist-hosts ADDRESS N    the same with N single-host records counting up from ADDRESS
//   allow-local PORT FAMILY      AllowTcpLocalPort (FAMILY: ipv4 or ipv6)
//   allow-remote PORT FAMILY     AllowTcpRemotePort; both answer "status 0x........ hole N" (N
//                                names the hole for release-hole) or "status 0x........ dummy"
//                                for the dummy token of a hole that was not needed
//   release-hole N               ReleaseRule of hole N: "released"
//   quit                         stops and releases the manager (what it committed for the long
//                                run stays in the kernel), answers "status 0x........", exits
//
// Anything else answers "unknown". Reaching the end of the input quits the same way.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelFiles.h"
#include "ChannelProcessor.h"
#include "ComponentFactory.h"
#include "HostServices.h"
#include "NetworkPolicyManager.h"
#include "QvCallbacks.h"
#include "TestComponentManager.h"

namespace {

void Reply(const char *format, ...) __attribute__((format(printf, 1, 2)));

void Reply(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    std::fflush(stdout);
}

void ReplyStatus(STATUS status)
{
    Reply("status 0x%08X", unsigned(status));
}

// Parses "ADDRESS[/BITS]" into its family and bytes; bits default to the whole address.
bool ParseNetwork(const std::string &text, int *family, uint8_t address[16], uint8_t *bits)
{
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    *family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(*family, host.c_str(), address) != 1) {
        return false;
    }
    *bits = *family == AF_INET6 ? 128 : 32;
    if (slash != std::string::npos) {
        *bits = uint8_t(std::strtoul(text.c_str() + slash + 1, nullptr, 10));
    }
    return true;
}

// The address as text, with its prefix bits: one network of a whitelist file.
std::pair<std::string, uint8_t> Network(int family, const uint8_t address[16], uint8_t bits)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(family, address, text, sizeof(text));
    return {text, bits};
}

class Driver {
public:
    STATUS Create()
    {
        // The channel processor calls its consumers through the process's callbacks.
        STATUS status = InitializeCallbacks();
        if (QV_FAILED(status)) {
            return status;
        }
        m_Components = new TestComponentManager();
        // The class table's forms of the two classes the manager needs.
        m_Components->Register(CLSID_ChannelProcessor, SingletonFactory<ChannelProcessor>);
        m_Components->Register(CLSID_NetworkPolicyManager, SingletonFactory<NetworkPolicyManager>);
        INetworkPolicyManager *policy = nullptr;
        status = HostServices::CreateInstance(nullptr, CLSID_NetworkPolicyManager, IID_INetworkPolicyManager,
                                              reinterpret_cast<void **>(&policy));
        if (QV_FAILED(status)) {
            return status;
        }
        m_Manager = dynamic_cast<NetworkPolicyManager *>(policy);
        return m_Manager->Start();
    }

    bool Contained() { return m_Manager->IsContained(); }

    STATUS Quit()
    {
        STATUS status = STATUS_SUCCESS;
        if (m_Manager != nullptr) {
            status = m_Manager->Stop();
            m_Manager->Release();
            m_Manager = nullptr;
        }
        if (m_Components != nullptr) {
            m_Components->Release();
            m_Components = nullptr;
        }
        UninitializeCallbacks();
        return status;
    }

    // Handles one command line; false once the driver should exit.
    bool Handle(const std::vector<std::string> &words)
    {
        const std::string command = words.empty() ? "" : words[0];
        if (command == "contain") {
            ReplyStatus(m_Manager->ContainMachine());
        } else if (command == "release") {
            ReplyStatus(m_Manager->UncontainMachine());
        } else if (command == "contained") {
            Reply("contained %d", Contained() ? 1 : 0);
        } else if (command == "whitelist") {
            Whitelist(std::vector<std::string>(words.begin() + 1, words.end()));
        } else if (command == "whitelist-hosts" && words.size() == 3) {
            WhitelistHosts(words[1], std::strtoul(words[2].c_str(), nullptr, 10));
        } else if ((command == "allow-local" || command == "allow-remote") && words.size() == 3) {
            Hole(command == "allow-local", words[1], words[2]);
        } else if (command == "release-hole" && words.size() == 2) {
            const size_t hole = std::strtoul(words[1].c_str(), nullptr, 10);
            if (hole < m_Holes.size()) {
                m_Manager->ReleaseRule(m_Holes[hole]);
                m_Holes[hole] = 0;
            }
            Reply("released");
        } else if (command == "quit") {
            ReplyStatus(Quit());
            return false;
        } else {
            Reply("unknown");
        }
        return true;
    }

private:
    void Deliver(const std::vector<uint8_t> &file)
    {
        STATUS status =
            m_Manager->ProcessingChannelFile(nullptr, WHITELIST_CHANNEL, file.data(), file.size());
        if (QV_SUCCESS(status)) {
            status = m_Manager->ChannelUpToDate(nullptr, WHITELIST_CHANNEL, ++m_WhitelistVersion);
        }
        ReplyStatus(status);
    }

    void Whitelist(const std::vector<std::string> &texts)
    {
        std::vector<std::pair<std::string, uint8_t>> networks;
        for (const std::string &text : texts) {
            int family;
            uint8_t address[16];
            uint8_t bits;
            if (!ParseNetwork(text, &family, address, &bits)) {
                Reply("bad network %s", text.c_str());
                return;
            }
            networks.push_back(Network(family, address, bits));
        }
        Deliver(ChannelFiles::WhitelistFile(networks));
    }

    void WhitelistHosts(const std::string &first, unsigned long count)
    {
        int family;
        uint8_t address[16];
        uint8_t bits;
        if (!ParseNetwork(first, &family, address, &bits)) {
            Reply("bad network %s", first.c_str());
            return;
        }
        std::vector<std::pair<std::string, uint8_t>> networks;
        const int last = family == AF_INET6 ? 15 : 3;
        for (unsigned long i = 0; i < count; i++) {
            networks.push_back(Network(family, address, bits));
            for (int byte = last; byte >= 0 && ++address[byte] == 0; byte--) {
            }
        }
        Deliver(ChannelFiles::WhitelistFile(networks));
    }

    void Hole(bool local, const std::string &portText, const std::string &familyText)
    {
        const auto port = uint16_t(std::strtoul(portText.c_str(), nullptr, 10));
        const uint16_t family = familyText == "ipv6" ? NPM_FAMILY_IPV6 : NPM_FAMILY_IPV4;
        uint64_t token = 0;
        const STATUS status = local ? m_Manager->AllowTcpLocalPort(port, family, &token)
                                    : m_Manager->AllowTcpRemotePort(port, family, &token);
        if (QV_FAILED(status)) {
            ReplyStatus(status);
        } else if (token == NPM_DUMMY_TOKEN) {
            Reply("status 0x%08X dummy", unsigned(status));
        } else {
            m_Holes.push_back(token);
            Reply("status 0x%08X hole %zu", unsigned(status), m_Holes.size() - 1);
        }
    }

    TestComponentManager *m_Components = nullptr;
    NetworkPolicyManager *m_Manager = nullptr;
    std::vector<uint64_t> m_Holes;
    uint32_t m_WhitelistVersion = 0;
};

std::vector<std::string> Words(const char *line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *at = line;; at++) {
        if (*at == '\0' || *at == ' ' || *at == '\t' || *at == '\n') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
            if (*at == '\0') {
                return words;
            }
        } else {
            word += *at;
        }
    }
}

} // namespace

int main()
{
    Driver driver;
    STATUS status = driver.Create();
    if (QV_FAILED(status)) {
        Reply("failed 0x%08X", unsigned(status));
        driver.Quit();
        return 1;
    }
    std::string line;
    bool running = true;
    Reply("ready contained %d", driver.Contained() ? 1 : 0);
    for (int c; running && (c = std::getchar()) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        running = driver.Handle(Words(line.c_str()));
        line.clear();
    }
    if (running) {
        driver.Quit();
    }
    return 0;
}
