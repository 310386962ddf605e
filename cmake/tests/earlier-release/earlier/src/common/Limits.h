/*
 * Sets EXTRA to 2, which UserSides would show as its last digit.
 */
#pragma once

inline constexpr int EXTRA = 2;
