// The agent's service name: the program name it runs under and the name its configuration's
// module record carries. It is a constant, never taken from the running file's name, so a
// renamed or linked copy of the program still matches its configuration.
#pragma once

inline constexpr char16_t AGENT_SERVICE_NAME[] = u"tavrin-sensor";
inline constexpr char AGENT_SERVICE_NAME_UTF8[] = "tavrin-sensor";
