/*
 * Sets SIZE to 7, against 5 in the earlier tree's header.
 */
#pragma once

inline constexpr int SIZE = 7;
int SizeUnit();
