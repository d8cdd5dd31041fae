#pragma once
// Plays one audio file at a time at a chosen rate and says when it starts and stops playing. The
// application uses QtMultimedia; tests put a fake in through the factory.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<AudioPlayer>()>;

    using QObject::QObject;
    ~AudioPlayer() override = default;

    // Each throws std::runtime_error with the reason when the player cannot do it.
    virtual void setPlaybackRate(double rate) = 0;
    virtual void playFile(const QString& path) = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;

    // A new player from the factory (QtMultimedia unless a test set one).
    static std::unique_ptr<AudioPlayer> create();
    // None restores the QtMultimedia player.
    static void setFactory(Factory factory);

    // The QtMultimedia player refuses to play, with this reason, when the system has no audio
    // output device.
    static constexpr const char* kNoOutput = "No audio output is available.";
    static bool hasAudioOutput();
    // Tests: how the player learns whether there is an output device; none asks the system.
    static void setOutputCheck(std::function<bool()> check);

Q_SIGNALS:
    void playingChanged(bool playing);
    // Playback failed after it was started (a file the decoder cannot read, no audio device).
    void failed(const QString& error);
};

// Writes audio bytes to a new file at `path` (owner-only) for a player to read (the players take
// files, not memory). Throws std::runtime_error naming the file and the reason when something
// already stands at `path` (left as it is) or the writing fails (the half-written file is removed).
void writeAudioFile(const QString& path, const QByteArray& bytes);
