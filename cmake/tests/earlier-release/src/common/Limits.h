/*
 * Sets EXTRA to 1, against 2 in the earlier tree's header.
 */
#pragma once

inline constexpr int EXTRA = 1;
