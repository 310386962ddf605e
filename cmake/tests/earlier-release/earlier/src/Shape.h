/*
 * Sets SIDES to 3, where src/Shape.h has 4, so results differ.
 */
#pragma once

inline constexpr int SIDES = 3;
int ShapeSides();
