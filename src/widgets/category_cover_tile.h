#pragma once
// A category as a picture tile (Browse's catalogue grid, Library's category tree): the category's
// cover image, or a gradient in its accent colour until there is one; its name on a label chip; a
// tint when selected; and optionally a badge that adds the category to Home as a study goal and
// shows how that goes. The tile keeps no state of its own: the screen hands it a Config whenever
// its state changes and decides what tap, long press (or right click) and the badge do.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class InkRipple;
class QToolButton;

// The goal badge's state; no status means the goal can still be added.
enum class GoalTileStatus { loading, ready };

class CategoryCoverTile : public QWidget {
    Q_OBJECT

public:
    struct Config {
        QString categoryPath;  // the full path; finds the cover
        QString label;         // the chip's text, normally the last segment
        bool selected = false;
        QColor accent;
        std::function<void()> onTap;
        std::function<void()> onLongPress;   // also a right click; none: nothing happens
        std::function<void()> onGoalAction;  // the badge's action while there is no status
        std::optional<GoalTileStatus> goalStatus;
        bool generateIfMissing = false;  // a missing cover may be generated
    };

    // The cover image bytes of a category, or none when it has no cover (or loading failed).
    // Arguments: generate-if-missing, category path, display label.
    using CoverLoader = std::function<QCoro::Task<std::optional<QByteArray>>(bool, QString, QString)>;

    static constexpr int kRadius = 20;
    static constexpr int kBadgeInset = 10;
    static constexpr int kLongPressMs = 500;

    explicit CategoryCoverTile(QWidget* parent = nullptr);
    CategoryCoverTile(Config config, QWidget* parent = nullptr);
    ~CategoryCoverTile() override;

    // Applies a new config in place; the cover is asked for again (the loader answers repeats from
    // its cache), and the image shown stays until a new one has arrived.
    void setConfig(Config config);
    const Config& config() const { return m_config; }

    // Where every tile gets its covers: the process-wide cover service, set when the application
    // is wired up. Without one every tile shows its gradient.
    static void setCoverLoader(CoverLoader loader);
    static bool hasCoverLoader();

    // What the tile shows now (tests).
    bool hasCoverImage() const { return !m_cover.isNull(); }
    QImage coverImage() const { return m_cover; }
    QToolButton* badge() const { return m_badge; }
    QString badgeToolTip() const;
    // The label chip's text as drawn: at most two lines, cut with an ellipsis.
    QStringList labelLines() const;
    QColor borderColor() const;
    // The tap's ink splash (clipped to the tile's rounded shape): its strength now, 0 when none
    // shows.
    double rippleStrength() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    class State;
    void requestCover();
    void updateBadge();
    QRectF chipRect(QStringList* lines) const;

    Config m_config;
    QImage m_cover;
    QString m_coverPath;  // the category whose image m_cover is
    QToolButton* m_badge;
    InkRipple* m_ripple;
    std::unique_ptr<State> m_state;
};
