#pragma once
// Transient messages of a page: one snack-bar at a time with exactly the given text, shown for 4 s;
// a message asked for while another is visible waits for it to close.

#include <QQueue>
#include <QStringList>
#include <QWidget>

class QLabel;
class QTimer;

// The text a screen shows for a caught failure: the error's text with a leading "Exception: "
// removed (failure_text::withoutMarker).
QString failureMessage(const QString& errorText);

class SnackbarHost final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDefaultDurationMs = 4000;

    // The host of the widget's page, created on first use; nullptr without a widget.
    static SnackbarHost* of(QWidget* widget);
    // The host of the widget's page if it has one.
    static SnackbarHost* find(QWidget* widget);

    void showMessage(const QString& text);

    // The visible message, empty when none is shown.
    QString currentMessage() const { return m_current; }
    int pendingCount() const { return int(m_queue.size()); }
    // Every message shown on this page so far, in the order shown.
    QStringList shownMessages() const { return m_shown; }

    int duration() const { return m_duration; }
    void setDuration(int milliseconds) { m_duration = milliseconds; }

Q_SIGNALS:
    void messageShown(const QString& text);
    void messageClosed(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    explicit SnackbarHost(QWidget* page);
    void showNext();
    void closeCurrent();
    void relayout();

    QLabel* m_label;
    QTimer* m_timer;
    QQueue<QString> m_queue;
    QString m_current;
    QStringList m_shown;
    int m_duration = kDefaultDurationMs;
};
