// The agent flag word: the settings value AFLAGS, of which only the low 16 bits are used.
#pragma once

#include <atomic>
#include <cstdint>

#include "Status.h"

inline constexpr uint32_t AGENT_FLAG_ENABLE_LOG = 0x1;
inline constexpr uint32_t AGENT_FLAG_DISABLE_LOG_BUFFER = 0x2;
// Known to the control tool only; the agent clears the upper half when it reads the word.
inline constexpr uint32_t AGENT_FLAG_DISABLE_OSFM = 0x10000;
inline constexpr uint32_t AGENT_FLAG_EMULATE_UPDATE = 0x20000;

inline constexpr char16_t AGENT_FLAGS_SETTING[] = u"AFLAGS";

// The process-wide copy, refreshed by GetAgentFlags.
extern std::atomic<uint32_t> g_AgentFlags;

// Reads AFLAGS into g_AgentFlags and *flags: 0 when it cannot be read or is not 4 bytes long,
// else its low 16 bits. Returns the store's status.
STATUS GetAgentFlags(uint32_t *flags);

// The same read without touching g_AgentFlags; *length receives the stored value's size, so a
// caller can tell a value of another length from a stored 0.
STATUS ReadAgentFlagsSetting(uint32_t *flags, uint32_t *length);
