/*
 * Answers the rule proxy's file calls from the in-process rule engine and gives the loader a
 * temporary directory as its /proc root. Rules pass through Write and Pread straight to the
 * engine, while the switch is an ordinary file whose content is interpreted when SwitchOn runs,
 * which Open and Dropped also trigger. Dropped joins the two: a packet is lost only with the
 * switch on and a verdict other than allow. m_SwitchMutex guards the switch state and the list of
 * written counts.
 */
#include "EngineRuleFile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "KernelModuleLoader.h"
#include "km_env_user.h"
#include "rule_engine.h"

namespace {
// Descriptors the stand-in hands out for the rules file.
constexpr int kRulesFile = 1000;

// A colon selects IPv6. The whole field is zeroed first, so an IPv4 address fills four bytes and
// leaves the rest zero.
void ParseAddress(const std::string &text, uint8_t *out, uint16_t *family)
{
    std::memset(out, 0, NFRE_ADDRESS_SIZE);
    const bool v6 = text.find(':') != std::string::npos;
    *family = v6 ? NFRE_FAMILY_IPV6 : NFRE_FAMILY_IPV4;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out) != 1) {
        throw std::invalid_argument("bad address " + text);
    }
}
} // namespace

EngineRuleFile::EngineRuleFile()
{
    char pattern[] = "/tmp/netcontain-proc.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_Root = std::string(pattern) + "/";
    std::filesystem::create_directories(m_Root + KM_CONTAINMENT_MODULE);
    KmEnvUser_SetCallerIsAdmin(true);
    RuleEngine_Initialize();
    Reload();
    // Registered last, when the directory, the engine and the switch file are ready; the
    // destructor unregisters before taking them down.
    SetRuleFileIo(this);
    SetKernelModuleHost(this);
}

EngineRuleFile::~EngineRuleFile()
{
    SetKernelModuleHost(nullptr);
    SetRuleFileIo(nullptr);
    RuleEngine_Terminate();
    std::filesystem::remove_all(m_Root);
}

void EngineRuleFile::Reload()
{
    // Must come first: while the switch is broken a directory stands at its path, and the write
    // below could not open it.
    FailSwitch(0);
    RuleEngine_FlushActiveRulesStore();
    std::ofstream(SwitchPath(), std::ios::trunc) << '0';
}

void EngineRuleFile::FailSwitch(uint32_t nth)
{
    m_FailSwitch = nth;
    if (nth == 0) {
        std::lock_guard<std::mutex> lock(m_SwitchMutex);
        RepairSwitch();
    }
}

void EngineRuleFile::BreakSwitch()
{
    if (m_SwitchBroken) {
        return;
    }
    std::ifstream in(SwitchPath(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    m_BrokenSwitchOn = !content.empty() && content[0] == '3';
    std::filesystem::remove(SwitchPath());
    std::filesystem::create_directory(SwitchPath());
    m_SwitchBroken = true;
}

void EngineRuleFile::RepairSwitch()
{
    if (!m_SwitchBroken) {
        return;
    }
    std::filesystem::remove(SwitchPath());
    std::ofstream(SwitchPath(), std::ios::trunc) << (m_BrokenSwitchOn ? '3' : '0');
    m_SwitchBroken = false;
}

std::string EngineRuleFile::SwitchPath() const
{
    return m_Root + KM_CONTAINMENT_MODULE + "/networkcontained";
}

bool EngineRuleFile::Due(std::atomic<uint32_t> &counter)
{
    // A failed exchange reloads n, so concurrent callers each take a different count. Set to 2,
    // the first call returns false and leaves 1, the second returns true and leaves 0, and later
    // calls return false.
    uint32_t n = counter.load();
    while (n != 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

// The loader reads the state byte and writes the new one behind it: the byte written becomes the
// state the module reports ('3' on, '0' off).
bool EngineRuleFile::SwitchOn()
{
    std::lock_guard<std::mutex> lock(m_SwitchMutex);
    if (m_SwitchBroken) {
        return m_BrokenSwitchOn;
    }
    std::ifstream in(SwitchPath(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // With "0" in the file, a '1' written behind it gives "01", which becomes "3"; likewise "30"
    // becomes "0".
    if (content.size() > 1) {
        content = content[1] == '1' ? "3" : "0";
        std::ofstream(SwitchPath(), std::ios::trunc) << content;
    }
    return !content.empty() && content[0] == '3';
}

int EngineRuleFile::Open(const char *path, int)
{
    // Folds in a pending loader write before BreakSwitch saves the first byte; otherwise a switch
    // at "01" would be kept as off. It locks the mutex itself, so it must run outside the lock
    // below.
    SwitchOn();
    if (Due(m_FailSwitch)) {
        std::lock_guard<std::mutex> lock(m_SwitchMutex);
        BreakSwitch();
    }
    if (Due(m_FailOpen) || std::string(path) != m_Root + KM_CONTAINMENT_MODULE + "/rules") {
        errno = ENOENT;
        return -1;
    }
    return kRulesFile;
}

ssize_t EngineRuleFile::Pread(int file, void *buffer, size_t size, off_t offset)
{
    if (file != kRulesFile || offset != 0) {
        errno = EINVAL;
        return -1;
    }
    // Counted before the injected failure, unlike m_Writes, which leaves injected failures out but
    // includes writes the engine rejects.
    m_Reads++;
    if (Due(m_FailRead)) {
        errno = EIO;
        return -1;
    }
    ssize_t got = RuleEngine_ReadRules(buffer, size);
    if (got < 0) {
        errno = int(-got);
        return -1;
    }
    return got;
}

ssize_t EngineRuleFile::Write(int file, const void *buffer, size_t size)
{
    if (file != kRulesFile) {
        errno = EBADF;
        return -1;
    }
    if (Due(m_FailWrite)) {
        errno = ENOMEM;
        return -1;
    }
    m_Writes++;
    ssize_t written = RuleEngine_WriteRules(buffer, size);
    if (written >= 0) {
        std::lock_guard<std::mutex> lock(m_SwitchMutex);
        m_WrittenCounts.push_back(static_cast<const NfreIpRulesBuffer *>(buffer)->Count);
    }
    if (written < 0) {
        errno = int(-written);
        return -1;
    }
    return written;
}

void EngineRuleFile::Close(int) {}

std::vector<uint32_t> EngineRuleFile::WrittenCounts()
{
    std::lock_guard<std::mutex> lock(m_SwitchMutex);
    return m_WrittenCounts;
}

uint32_t EngineRuleFile::KernelRuleCount()
{
    NfreIpRulesBuffer header;
    // The buffer has room for the header alone; a negative result counts as no rules and leaves
    // the header unread.
    return RuleEngine_ReadRules(&header, sizeof(header)) < 0 ? 0 : header.Count;
}

bool EngineRuleFile::Dropped(bool inbound, uint8_t protocol, const std::string &host, uint16_t hostPort,
                             const std::string &peer, uint16_t peerPort)
{
    NfreIpRule packet;
    std::memset(&packet, 0, sizeof(packet));
    uint16_t family = 0;
    // The source goes in the local fields.
    ParseAddress(inbound ? peer : host, packet.LocalAddress, &family);
    ParseAddress(inbound ? host : peer, packet.RemoteAddress, &family);
    // For an inbound packet from peer port 443 to host port 5000, LocalPort is 443 and RemotePort
    // 5000, both in network order.
    packet.LocalPort = htons(inbound ? peerPort : hostPort);
    packet.RemotePort = htons(inbound ? hostPort : peerPort);
    packet.Family = family;
    packet.Protocol = protocol;
    packet.Direction = inbound ? NFRE_DIRECTION_INBOUND : NFRE_DIRECTION_OUTBOUND;
    return SwitchOn() && RuleEngine_MatchRules(&packet, 0) != NFRE_ACTION_ALLOW;
}
