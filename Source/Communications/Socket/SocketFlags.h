// What the stream sockets report and take besides their operations.
#pragma once

#include <cstdint>

// Connection paths reported by Connect.
inline constexpr uint32_t SOCKET_PATH_DIRECT = 1;
inline constexpr uint32_t SOCKET_PATH_PROXY = 8;

// Flag of the connect by host and port text: a time-out is expected and not logged.
inline constexpr uint32_t SOCKET_QUIET_TIMEOUTS = 0x1;
