#pragma once
// Decimal rounding as "format with N fixed decimals and read the text back", decided on the exact
// binary value of the double: the nearer neighbour wins, an exact tie goes away from zero.

namespace rounding {

// `decimals` counts from 0 to 60; a count outside that range is taken as the nearer end.
double fixed(double value, int decimals);
inline double round2(double value) { return fixed(value, 2); }
inline double round4(double value) { return fixed(value, 4); }
// Nearest integer, halves away from zero.
long long nearest(double value);
// `value` in int range: past it, the nearer end (a configured bound no count can reach).
int saturatedInt(long long value);

}  // namespace rounding
