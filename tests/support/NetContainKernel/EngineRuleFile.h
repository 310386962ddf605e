// The containment module in user space for the policy stack's tests: installed, the rule proxy's
// `rules` file is answered by the real rule engine (a short read gets only the header, as from
// the module), the loader's /proc root is a private directory whose `networkcontained` switch
// follows what the loader writes, and Dropped() gives the verdict of the rules in force for one
// packet. Opens, reads and writes can be made to fail one at a time, and the switch can be made
// to refuse every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KernelModuleHost.h"
#include "RuleFileIo.h"

class EngineRuleFile : public RuleFileIo, public KernelModuleHost {
public:
    EngineRuleFile();
    ~EngineRuleFile() override;

    int Open(const char *path, int flags) override;
    ssize_t Pread(int file, void *buffer, size_t size, off_t offset) override;
    ssize_t Write(int file, const void *buffer, size_t size) override;
    void Close(int file) override;
    const char *ProcRoot() const override { return m_Root.c_str(); }

    // The nth call from now of that kind fails (1 = the next); 0 disables.
    void FailOpen(uint32_t nth) { m_FailOpen = nth; }
    void FailRead(uint32_t nth) { m_FailRead = nth; }
    void FailWrite(uint32_t nth) { m_FailWrite = nth; }
    // From the nth open of the rules file on (1 = the next), the switch cannot be opened and
    // keeps its state, until FailSwitch(0) or Reload.
    void FailSwitch(uint32_t nth);

    // The switch: true while containment is on.
    bool SwitchOn();
    // Rule writes and switch changes so far.
    uint32_t Writes() const { return m_Writes; }
    uint32_t Reads() const { return m_Reads; }
    // The rule count of every write so far, in order.
    std::vector<uint32_t> WrittenCounts();
    // The kernel's rule count.
    uint32_t KernelRuleCount();

    // Whether a packet is dropped: the host's address and port, the peer's, protocol and
    // direction (true: received by the host). Addresses are IPv4 or IPv6 literals.
    bool Dropped(bool inbound, uint8_t protocol, const std::string &host, uint16_t hostPort,
                 const std::string &peer, uint16_t peerPort);

    // As at module load: no rules, switch off.
    void Reload();

private:
    static bool Due(std::atomic<uint32_t> &counter);
    std::string SwitchPath() const;
    // Under the switch mutex: a directory takes the switch file's place, or the file comes back.
    void BreakSwitch();
    void RepairSwitch();

    std::string m_Root;
    std::mutex m_SwitchMutex;
    std::atomic<uint32_t> m_FailOpen{0}, m_FailRead{0}, m_FailWrite{0}, m_FailSwitch{0};
    // While broken: the state the switch keeps.
    bool m_SwitchBroken = false;
    bool m_BrokenSwitchOn = false;
    std::atomic<uint32_t> m_Writes{0}, m_Reads{0};
    std::vector<uint32_t> m_WrittenCounts;
};
