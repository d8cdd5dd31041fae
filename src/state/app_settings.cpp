#include "state/app_settings.h"

#include <algorithm>
#include <cmath>

void AppSettings::setPlaybackSpeed(double speed) {
    // A value that is not a number keeps the current speed rather than poisoning playback.
    if (std::isnan(speed)) return;
    const double clamped = std::clamp(speed, kMinPlaybackSpeed, kMaxPlaybackSpeed);
    if (clamped == m_playbackSpeed) return;
    m_playbackSpeed = clamped;
    emit changed();
}

void AppSettings::setAutoPlayAudioOnReveal(bool enabled) {
    if (enabled == m_autoPlayAudioOnReveal) return;
    m_autoPlayAudioOnReveal = enabled;
    emit changed();
}
