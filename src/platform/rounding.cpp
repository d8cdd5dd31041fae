#include "platform/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rounding {

double fixed(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // Fast path: unless value * 10^d lies within a hair of a half, the nearest integer of the
    // scaled value decides, and k / 10^d is the correctly rounded double of the decimal text.
    if (decimals >= 0 && decimals <= 15) {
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
    // after the kept ones decide the direction without any double arithmetic.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.60f", std::fabs(value));
    std::string s(buf);
    const auto point = s.find('.');
    std::string kept = s.substr(0, point) + s.substr(point + 1, decimals);
    const std::string rest = s.substr(point + 1 + decimals);
    bool up = false;
    if (!rest.empty() && rest[0] >= '5') up = true;  // above or exactly half: away from zero
    if (up) {
        int i = int(kept.size()) - 1;
        while (i >= 0 && kept[i] == '9') kept[i--] = '0';
        if (i < 0) kept.insert(kept.begin(), '1');
        else ++kept[i];
    }
    kept.insert(kept.size() - decimals, ".");
    double result = std::strtod(kept.c_str(), nullptr);
    return value < 0 ? -result : result;
}

long long nearest(double value) { return std::llround(value); }

}  // namespace rounding
