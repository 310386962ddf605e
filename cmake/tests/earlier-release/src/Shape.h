/*
 * Sets SIDES to 4, against 3 in the earlier tree's header.
 */
#pragma once

inline constexpr int SIDES = 4;
int ShapeSides();
