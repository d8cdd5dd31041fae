/*
 * Decides whether motion is reduced: an override wins while set, and std::nullopt hands the answer
 * back to the platform, which is asked anew on each call.
 */
#include "uikit/motion.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
std::optional<bool>& overrideValue() {
    static std::optional<bool> value;
    return value;
}

bool platformReduced() {
#ifdef Q_OS_WIN
    BOOL animations = TRUE;
    // If the query fails, motion counts as not reduced.
    if (SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animations, 0)) {
        return !animations;
    }
#endif
    return false;
}
}  // namespace

bool Motion::reduced() {
    if (overrideValue()) {
        return *overrideValue();
    }
    return platformReduced();
}

void Motion::setReducedOverride(std::optional<bool> reduced) {
    overrideValue() = reduced;
}
