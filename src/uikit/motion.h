#pragma once
// The platform's reduce-motion preference, with an override for tests and screenshots.

#include <optional>

class Motion {
public:
    // True when the user asked the system for less animation (or a test said so).
    static bool reduced();
    static void setReducedOverride(std::optional<bool> reduced);

    // The duration to animate over: none with reduced motion.
    static int duration(int milliseconds) { return reduced() ? 0 : milliseconds; }
};
