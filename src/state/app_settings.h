#pragma once
// Playback settings of this run; kept in memory only, every start begins from the defaults.

#include <QObject>

class AppSettings final : public QObject {
    Q_OBJECT
public:
    static constexpr double kMinPlaybackSpeed = 0.6;
    static constexpr double kMaxPlaybackSpeed = 1.4;

    explicit AppSettings(QObject* parent = nullptr) : QObject(parent) {}

    double playbackSpeed() const { return m_playbackSpeed; }
    bool autoPlayAudioOnReveal() const { return m_autoPlayAudioOnReveal; }

    // Clamped to 0.6..1.4; notifies only when the stored value changes.
    void setPlaybackSpeed(double speed);
    void setAutoPlayAudioOnReveal(bool enabled);

signals:
    void changed();

private:
    double m_playbackSpeed = 1.0;
    bool m_autoPlayAudioOnReveal = false;
};
