// The ConfigurationLoaded actor: each time a configuration takes effect it reports the agent to the
// cloud on the bus that announced it: AgentOnline (the configuration's identity, the agent version,
// the host's name, hardware facts, boot time and grouping tags), then the operating-system version
// (the kernel's identity, the distribution's release file and the kernel's boot arguments). It
// keeps nothing between events.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "IEvent.h"
#include "IEventBus.h"

inline constexpr uint32_t EVENT_ID_AGENT_ONLINE = 0x338000AC;
inline constexpr uint32_t EVENT_ID_OS_VERSION_INFO = 0x3200014E;
// The type number of ConfigurationLoaded, in the low 16 bits of its event ids.
inline constexpr uint32_t EVENT_TYPE_CONFIGURATION_LOADED = 0xAA;

// The distribution release files, tried in this order; the first that opens is reported.
inline constexpr const char *OS_RELEASE_FILES[] = {"/etc/os-release",     "/etc/centos-release",
                                                   "/etc/redhat-release", "/etc/debian_version",
                                                   "/etc/SuSE-release",   "/etc/lsb-release"};
inline constexpr uint32_t OS_RELEASE_FILE_MAX = 4096;
inline constexpr uint32_t BOOT_ARGS_MAX = 4097;

// What AgentOnline reports when the hardware cannot tell.
inline constexpr uint64_t AGENT_ONLINE_NO_CPU_FEATURES = 0xCAFEBABEDEADBEEF;
inline constexpr uint32_t AGENT_ONLINE_NO_CPU_SIGNATURE = 0xFFFFFFFF;
inline constexpr uint64_t AGENT_ONLINE_NO_MICROCODE_SIGNATURE = 0xDEADBEEFBAADCAFE;
inline constexpr uint8_t AGENT_ONLINE_NO_CPU_VENDOR = 0xFF;

class ConfigurationLoadedActor : public Implements<IActor> {
public:
    explicit ConfigurationLoadedActor(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~ConfigurationLoadedActor() override = default;
};

// The two reports, each on its own (an error stops that report and throws nothing).
STATUS DoAgentOnline(IEventBus *bus, IEvent *configurationLoaded);
// The grouping tags AgentOnline carries (GroupTags.cpp): none (a null buffer) when there are none to
// report; the caller frees them.
STATUS ReadGroupTags(UNICODE_STRING *groupTags);
STATUS DoOsVersionInfo(IEventBus *bus);

// The major and minor number of a kernel release text ("%d.%d"); 0 and 0 (logged) otherwise.
void GetReleaseVersion(const char *release, uint32_t *major, uint32_t *minor);
