#pragma once
// One catalogue deck in an opened goal: its preview image (or its gradient) above a footer with
// the topic and a Study button, a spinner and a progress bar while it downloads, and a check
// mark once it is in the library. The tile keeps no state beyond the preview it shows; the screen
// hands it a new Config whenever its state changes. The grid gives one tile to one deck after
// another as the view scrolls: a config for another deck drops the picture of the one before.

#include "models/deck_download_progress.h"
#include "models/deck_summary.h"
#include "platform/async.h"

#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class BusySpinner;
class QToolButton;
class ShimmerBox;
class ToneLabel;
class InkRipple;

class DeckTile final : public QWidget {
    Q_OBJECT

public:
    using PreviewLoader = std::function<QCoro::Task<std::optional<QByteArray>>(DeckSummary)>;

    struct Config {
        DeckSummary deck;
        std::function<void()> study;
        bool busy = false;
        std::optional<DeckDownloadProgress> progress;
        bool inLibrary = false;
        std::function<void()> owner;  // none: long press and right click do nothing
        PreviewLoader preview;        // asked again on every new config, never to generate
    };

    static constexpr int kRadius = 20;
    static constexpr int kLongPressMs = 500;

    explicit DeckTile(QWidget* parent = nullptr);
    ~DeckTile() override;

    void setConfig(Config config);
    const Config& config() const { return m_config; }
    // Hides the tile and lets go of its deck: its config, its picture and what was drawn from it.
    void release();
    bool canStudy() const { return !m_config.inLibrary && !m_config.busy; }

    QToolButton* studyButton() const { return m_button; }
    bool isSpinnerShown() const;
    bool isProgressShown() const { return m_config.busy && m_config.progress.has_value(); }
    bool isPreviewPending() const { return m_pending; }
    bool hasPreviewImage() const { return !m_image.isNull(); }
    // How many times the tile has asked for its picture.
    quint64 previewRequests() const { return m_request; }
    // The press feedback: an ink ripple spreading from the press point over the tile (its
    // corners rounded 20), fading once the press ends. Its strength now, 0 when none shows.
    double rippleStrength() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QCoro::Task<> loadPreview(quint64 request);
    void dropPicture();
    void arrange();
    QRect previewRect() const;
    QRect footerRect() const;
    // The preview area as painted (gradient, picture, rounded top), kept until it changes.
    const QPixmap& art();

    LifetimeToken m_lifetime;
    Config m_config;
    QImage m_image;
    QByteArray m_imageBytes;  // what m_image was decoded from
    QPixmap m_art;
    QString m_artKey;
    bool m_pending = false;
    quint64 m_request = 0;
    // A press that may still become a tap; held for kLongPressMs it runs the owner action at
    // once, and its release then does nothing.
    bool m_pressed = false;
    QTimer* m_longPress;
    ToneLabel* m_topic;
    QToolButton* m_button;
    BusySpinner* m_spinner = nullptr;  // none until the tile is first busy
    ShimmerBox* m_shimmer;
    InkRipple* m_ripple;
};
