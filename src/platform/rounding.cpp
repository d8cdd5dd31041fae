#include "platform/rounding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace rounding {

namespace {
constexpr int kMaxDecimals = 60;
}  // namespace

double fixed(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    decimals = std::clamp(decimals, 0, kMaxDecimals);
    // Fast path: unless value * 10^d lies within a hair of a half, the nearest integer of the
    // scaled value decides, and k / 10^d is the correctly rounded double of the decimal text.
    if (decimals <= 15) {
        static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double scale = kPow10[decimals];
        const double scaled = value * scale;
        if (std::fabs(scaled) < 4.0e15) {
            const double frac = std::fabs(scaled - std::trunc(scaled));
            if (std::fabs(frac - 0.5) > 1e-6) return double(std::llround(scaled)) / scale;
        }
    }
    // %.60f prints the exact decimal expansion of the double (glibc prints exactly); the digits
    // after the decimals ones decide the direction without any double arithmetic. The leading "0"
    // leaves room for a carry out of the units (9.999 -> 10.00).
    char text[400];
    std::snprintf(text, sizeof text, "0%.*f", kMaxDecimals, std::fabs(value));
    char* const point = std::strchr(text, '.');
    const bool up = point[decimals + 1] >= '5';  // above or exactly half: away from zero
    point[decimals + 1] = '\0';
    if (up) {
        char* digit = point + decimals;
        for (; *digit == '9' || *digit == '.'; --digit)
            if (*digit == '9') *digit = '0';
        ++*digit;
    }
    const double result = std::strtod(text, nullptr);
    return value < 0 ? -result : result;
}

long long nearest(double value) { return std::llround(value); }

int saturatedInt(long long value) {
    return int(std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace rounding
