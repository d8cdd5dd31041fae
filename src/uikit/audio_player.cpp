/*
 * Plays local audio files through QtMultimedia and writes audio bytes to disk for a player to
 * open. AudioPlayer::create() hands out the factory's player if one is set, otherwise a
 * MediaAudioPlayer, which turns Qt's state and error signals into playingChanged and failed. The
 * factory and the output check are process-wide and are consulted at each call, so setting either
 * affects later calls, while players already created stay as they are.
 */
#include "uikit/audio_player.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

#include <stdexcept>

namespace {

class MediaAudioPlayer final : public AudioPlayer {
public:
    MediaAudioPlayer() : m_player(new QMediaPlayer(this)), m_output(new QAudioOutput(this)) {
        m_player->setAudioOutput(m_output);
        // Paused and stopped both count as not playing, so either one reports false.
        connect(m_player, &QMediaPlayer::playbackStateChanged, this,
                [this](QMediaPlayer::PlaybackState state) { emit playingChanged(state == QMediaPlayer::PlayingState); });
        connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString& text) {
            if (error != QMediaPlayer::NoError) emit failed(text);
        });
    }

    void setPlaybackRate(double rate) override { m_player->setPlaybackRate(rate); }
    void playFile(const QString& path) override {
        // Without a device the player would play into nothing and report nothing.
        if (!AudioPlayer::hasAudioOutput()) throw std::runtime_error(AudioPlayer::kNoOutput);
        // Chosen again for each file, so playback goes to the device that is the default now, not
        // the one at construction.
        m_output->setDevice(QMediaDevices::defaultAudioOutput());
        m_player->setSource(QUrl::fromLocalFile(path));
        m_player->play();
    }
    void stop() override { m_player->stop(); }
    bool isPlaying() const override { return m_player->playbackState() == QMediaPlayer::PlayingState; }

private:
    QMediaPlayer* m_player;
    QAudioOutput* m_output;
};

AudioPlayer::Factory& factory() {
    static AudioPlayer::Factory f;
    return f;
}

std::function<bool()>& outputCheck() {
    static std::function<bool()> check;
    return check;
}

}  // namespace

std::unique_ptr<AudioPlayer> AudioPlayer::create() {
    // An empty std::function tests false, which is how a factory that was never set or was cleared
    // leads to the QtMultimedia player.
    if (factory()) return factory()();
    return std::make_unique<MediaAudioPlayer>();
}

void AudioPlayer::setFactory(Factory f) { factory() = std::move(f); }

bool AudioPlayer::hasAudioOutput() {
    if (outputCheck()) return outputCheck()();
    return !QMediaDevices::audioOutputs().isEmpty();
}

void AudioPlayer::setOutputCheck(std::function<bool()> check) { outputCheck() = std::move(check); }

void writeAudioFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // Made new, never opened through what already stands at the name (in a shared folder another
    // user may have put a file or a link there), and readable by this user only.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw std::runtime_error(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
    }
    // write() may only fill QFile's buffer, so a full disk can first show in flush(); both have to
    // succeed.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // Saved before close(), which can reset the file's error text.
        const QString reason = file.errorString();
        file.close();
        QFile::remove(path);
        throw std::runtime_error(QStringLiteral("Could not write %1: %2").arg(path, reason).toStdString());
    }
}
