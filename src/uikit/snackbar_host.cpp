#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"

#include "theme/app_theme.h"
#include "uikit/page.h"
#include "utils/failure_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

namespace {
constexpr int kMargin = 16;
constexpr int kMaxWidth = 560;
constexpr int kSnackbarRadius = 12;
}  // namespace

QString failureMessage(const QString& errorText) { return failure_text::withoutMarker(errorText); }

SnackbarHost::SnackbarHost(QWidget* page) : QWidget(page), m_label(new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::surface, 1.0, this)), m_timer(new QTimer(this)) {
    setObjectName(QStringLiteral("uikit.snackbarHost"));
    m_label->setObjectName(QStringLiteral("snackbar.text"));
    // Messages carry deck titles and server text that may look like markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->addWidget(m_label);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SnackbarHost::closeCurrent);
    page->installEventFilter(this);
    hide();
}

SnackbarHost* SnackbarHost::find(QWidget* widget) {
    QWidget* page = Page::of(widget);
    return page ? page->findChild<SnackbarHost*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

SnackbarHost* SnackbarHost::of(QWidget* widget) {
    if (auto* host = find(widget)) {
        return host;
    }
    QWidget* page = Page::of(widget);
    return page ? new SnackbarHost(page) : nullptr;
}

void SnackbarHost::showMessage(const QString& text) {
    m_queue.enqueue(text);
    if (m_current.isNull()) {
        showNext();
    }
}

void SnackbarHost::showNext() {
    if (m_queue.isEmpty()) {
        m_current = QString();
        hide();
        return;
    }
    m_current = m_queue.dequeue();
    m_shown.append(m_current);
    static_cast<ToneLabel*>(m_label)->setFullText(m_current);
    relayout();
    show();
    raise();
    m_timer->start(m_duration);
    Q_EMIT messageShown(m_current);
}

void SnackbarHost::closeCurrent() {
    const QString closedText = m_current;
    m_current = QString();
    hide();
    Q_EMIT messageClosed(closedText);
    showNext();
}

void SnackbarHost::relayout() {
    QWidget* page = parentWidget();
    const int w = std::min(kMaxWidth, page->width() - 2 * kMargin);
    const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
    setGeometry((page->width() - w) / 2, page->height() - h - kMargin, w, h);
}

bool SnackbarHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize && isVisible()) {
        relayout();
    }
    return QWidget::eventFilter(watched, event);
}

void SnackbarHost::paintEvent(QPaintEvent*) {
    const auto palette = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.ink);
    p.drawRoundedRect(QRectF(rect()), kSnackbarRadius, kSnackbarRadius);
}
