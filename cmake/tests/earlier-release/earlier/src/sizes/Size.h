/*
 * Sets SIZE to 5, which Measure multiplies by what SizeUnit returns.
 */
#pragma once

inline constexpr int SIZE = 5;
int SizeUnit();
