#include "screens/library/deck_card.h"

#include "services/library_rules.h"
#include "theme/app_theme.h"
#include "uikit/busy_spinner.h"
#include "uikit/icons.h"
#include "uikit/shadow.h"
#include "uikit/shown_pictures.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/deck_preview_styles.h"
#include "widgets/shimmer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton* iconButton(const QString& icon, const QString& tip, const QString& name, QColor colour, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setIcon(Icons::icon(icon, colour, 20));
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Keeps a button 10 px from the top and right edges of the widget it watches.
class CornerPlacer final : public QObject {
public:
    CornerPlacer(QWidget* target, QWidget* button) : QObject(target), m_button(button) { target->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* w = static_cast<QWidget*>(watched);
            m_button->move(w->width() - m_button->width() - 10, 10);
        }
        return false;
    }

private:
    QWidget* m_button;
};

// The corner radius of the bilingual toggle's border.
constexpr int kSegmentRadius = 12;

QString modeKey(BilingualReviewMode mode) {
    switch (mode) {
    case BilingualReviewMode::LearningToNative: return QStringLiteral("learningToNative");
    case BilingualReviewMode::NativeToLearning: return QStringLiteral("nativeToLearning");
    default: return QStringLiteral("both");
    }
}

constexpr double kPreviewRadius = 20;
// Pictures are kept at most this large (covering it, twice a wide card's artwork): the kept
// pictures of a whole library would otherwise hold every preview at its stored size.
constexpr QSize kKeptPictureSize(640, 400);

// The picture each deck showed last, by deck id: the page rebuilds its cards on every library
// change, and a rebuilt card shows the old picture while it asks for the current one. Bounded as
// Home's is.
ShownPictures& shownPictures() {
    static ShownPictures pictures;
    return pictures;
}

}  // namespace

LibraryDeckPreview::LibraryDeckPreview(std::optional<DeckSummary> summary, const QString& fallbackKey, Loader loader, QWidget* parent)
    : QWidget(parent), m_summary(std::move(summary)), m_key(m_summary ? m_summary->deckId : fallbackKey), m_loader(std::move(loader)) {
    setObjectName(QStringLiteral("deck.preview"));
    m_shimmer = ShimmerBox::withPaletteColors(std::nullopt, std::nullopt, CornerRadii::all(kPreviewRadius), this);
    m_shimmer->hide();
    if (m_summary && m_loader) {
        m_image = shownPictures().value(m_summary->deckId);
        m_pending = true;
        load();
    }
    arrange();
}

LibraryDeckPreview::~LibraryDeckPreview() { m_lifetime.end(); }

int LibraryDeckPreview::keptPictureCount() { return shownPictures().size(); }

bool LibraryDeckPreview::isShimmerShown() const { return !m_shimmer->isHidden(); }

QCoro::Task<> LibraryDeckPreview::load() {
    const auto guard = m_lifetime.guard();
    const DeckSummary summary = *m_summary;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await m_loader(summary);
    } catch (...) {
        bytes.reset();  // a failed load shows the gradient
    }
    if (!guard) co_return;
    QImage image;
    if (bytes) {
        const QByteArray data = *bytes;
        image = co_await decodePreviewImage(data, kKeptPictureSize);
        if (!guard) co_return;
    }
    m_image = image;
    if (image.isNull()) shownPictures().forget(summary.deckId);
    else shownPictures().remember(summary.deckId, image);
    m_pending = false;
    arrange();
    update();
}

void LibraryDeckPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void LibraryDeckPreview::arrange() {
    m_shimmer->setGeometry(rect());
    m_shimmer->setVisible(m_pending && m_image.isNull());
    m_shimmer->lower();  // under the "Deck actions" button
}

void LibraryDeckPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const AppPalette palette = AppPaletteContext::palette(this);
    QPainterPath path;
    const QRectF r = rect();
    const double radius = kPreviewRadius;
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
    p.fillPath(path, palette.surface);
    p.fillPath(path, QBrush(deckPreviewGradient(palette, m_key)));
    if (!m_image.isNull()) {
        // Scaled to cover the area, cropped at its edges.
        p.setClipPath(path);
        const QSize scaled = m_image.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRect target(rect().center() - QPoint(scaled.width() / 2, scaled.height() / 2), scaled);
        p.drawImage(target, m_image);
    }
}

LibraryDeckCard::LibraryDeckCard(DeckLibraryItem item, DeckCardActions actions, QWidget* parent)
    : Card(parent), m_item(std::move(item)), m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("library.deck"));
    setProperty("deckTitle", m_item.title);
    setRadius(20);
    setBorder(true);
    const AppPalette palette = AppPaletteContext::palette(this);
    setShadow(BoxShadow{AppPalette::withOpacity(palette.shadow, 0.06), QPointF(0, 8), 14, 0});
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    m_preview = new LibraryDeckPreview(library::previewSummaryForDeck(m_item), m_item.title, m_actions.preview, this);
    v->addWidget(m_preview, 1);

    auto* strip = new QWidget(this);
    auto* h = new QHBoxLayout(strip);
    h->setContentsMargins(14, 10, 8, 10);
    h->setSpacing(4);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new ToneLabel(m_item.title, AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, strip);
    title->setObjectName(QStringLiteral("deck.title"));
    title->setElided(true);
    auto* count = new ToneLabel(QString::number(m_item.cards) + QStringLiteral(" cards"), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, strip);
    count->setObjectName(QStringLiteral("deck.count"));
    texts->addWidget(title);
    texts->addWidget(count);
    h->addLayout(texts, 1);
    auto* review = iconButton(QStringLiteral("play_arrow"), QStringLiteral("Review"), QStringLiteral("deck.review"), palette.ink, strip);
    auto* remove = iconButton(QStringLiteral("delete"), QStringLiteral("Delete deck"), QStringLiteral("deck.delete"), palette.coral, strip);
    h->addWidget(review);
    h->addWidget(remove);
    v->addWidget(strip);
    connect(review, &QToolButton::clicked, this, [this] { if (m_actions.review) m_actions.review(); });
    connect(remove, &QToolButton::clicked, this, [this] { if (m_actions.remove) m_actions.remove(); });

    auto* more = iconButton(QStringLiteral("settings"), QStringLiteral("Deck actions"), QStringLiteral("deck.actions"), palette.ink, m_preview);
    more->setAutoRaise(false);
    more->setFixedSize(34, 34);
    setThemedStyleSheet(more, [=](const AppPalette& pal) {
        return QStringLiteral("QToolButton { background: %1; border: none; border-radius: 17px; }")
            .arg(AppPalette::withOpacity(pal.surface, 0.9).name(QColor::HexArgb));
    });
    connect(more, &QToolButton::clicked, this, [this] { openActions(); });
    // Kept at the preview's top-right corner as the card resizes.
    m_preview->setMinimumHeight(60);
    new CornerPlacer(m_preview, more);
}

DeckActionsSheet* LibraryDeckCard::openActions() {
    auto* sheet = new DeckActionsSheet(m_actions);
    sheet->open(this);
    return sheet;
}

DeckActionsSheet::DeckActionsSheet(const DeckCardActions& actions, QWidget* parent)
    : BottomSheet(parent), m_actions(actions) {
    setObjectName(QStringLiteral("deckActions"));
    setCornerRadius(20);
    setHandle({.width = 36, .height = 4, .top = 8, .below = 8, .color = &AppPalette::line, .opacity = 1.0});
    // The toggle, the divider and the tiles reach the sheet's sides; the body keeps its own 8 at
    // the bottom.
    setContentMargins(0, 0, 0);
    const AppPalette palette = AppPaletteContext::palette();
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("deckActions.body"));
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 8);
    v->setSpacing(0);

    if (m_actions.setBilingualMode) {
        auto* row = new QWidget(body);
        row->setObjectName(QStringLiteral("deckActions.bilingual"));
        auto* outer = new QHBoxLayout(row);
        outer->setContentsMargins(16, 8, 16, 8);
        outer->setSpacing(0);
        // One row of segments inside one rounded border; a hairline between segments.
        auto* frame = new QFrame(row);
        frame->setObjectName(QStringLiteral("deckActions.bilingual.segments"));
        setThemedStyleSheet(frame, [](const AppPalette& pal) {
            return QStringLiteral("QFrame#deckActions\\.bilingual\\.segments { border: 1px solid %1; border-radius: %2px; background: transparent; }")
                .arg(pal.line.name())
                .arg(kSegmentRadius);
        });
        outer->addWidget(frame);
        auto* h = new QHBoxLayout(frame);
        h->setContentsMargins(1, 1, 1, 1);
        h->setSpacing(0);
        const QList<std::pair<BilingualReviewMode, QString>> modes = {
            {BilingualReviewMode::LearningToNative, QStringLiteral("Learning → Native")},
            {BilingualReviewMode::Both, QStringLiteral("Both")},
            {BilingualReviewMode::NativeToLearning, QStringLiteral("Native → Learning")}};
        for (const auto& [mode, label] : modes) {
            auto* b = new QPushButton(frame);
            b->setObjectName(QStringLiteral("deckActions.mode.") + modeKey(mode));
            b->setAccessibleName(label);
            b->setCheckable(true);
            b->setFixedHeight(36);
            // Equal thirds of the row, whatever their labels need: a label wider than its third
            // wraps onto a second line.
            b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            auto* text = new QLabel(label, b);
            text->setObjectName(QStringLiteral("deckActions.mode.label"));
            text->setAlignment(Qt::AlignCenter);
            text->setWordWrap(true);
            text->setAttribute(Qt::WA_TransparentForMouseEvents);
            auto* inside = new QHBoxLayout(b);
            inside->setContentsMargins(6, 0, 6, 0);
            inside->addWidget(text);
            b->setCursor(Qt::PointingHandCursor);
            h->addWidget(b, 1);
            m_segments << b;
            connect(b, &QPushButton::clicked, this, [this, mode] { setMode(mode); });
        }
        v->addWidget(row);
        auto* divider = new QFrame(body);
        divider->setFrameShape(QFrame::HLine);
        setThemedStyleSheet(divider, [=](const AppPalette& pal) {
            return QStringLiteral("color: %1;").arg(pal.line.name());
        });
        v->addWidget(divider);
        paintSegments(m_actions.bilingualMode.value_or(BilingualReviewMode::Both));
    }

    struct Tile {
        QString name, label, busyLabel, icon;
        std::function<void()> action;
        bool busy;
        bool shown;
    };
    const QList<Tile> tiles = {
        {QStringLiteral("addCards"), QStringLiteral("Add cards"), QStringLiteral("Adding cards..."), QStringLiteral("auto_awesome"),
         m_actions.canEdit && !m_actions.expanding ? m_actions.addCards : nullptr, m_actions.expanding, true},
        {QStringLiteral("quickGenerate"), QStringLiteral("Quick generate"), QStringLiteral("Generating..."), QStringLiteral("bolt"),
         m_actions.canEdit && !m_actions.expanding ? m_actions.quickGenerate : nullptr, m_actions.expanding, true},
        {QStringLiteral("sync"), QStringLiteral("Sync deck"), QStringLiteral("Syncing..."), QStringLiteral("cloud_upload"),
         m_actions.canEdit && !m_actions.syncing ? m_actions.sync : nullptr, m_actions.syncing, true},
        {QStringLiteral("update"), QStringLiteral("Update cards"), QStringLiteral("Updating..."), QStringLiteral("system_update"),
         !m_actions.updating ? m_actions.update : nullptr, m_actions.updating, bool(m_actions.update)},
        {QStringLiteral("open"), QStringLiteral("Open deck"), QString(), QStringLiteral("book"), m_actions.open, false, true},
    };
    for (const Tile& tile : tiles) {
        if (!tile.shown) continue;
        auto* b = new QPushButton(tile.busy ? tile.busyLabel : tile.label, body);
        b->setObjectName(QStringLiteral("deckActions.") + tile.name);
        b->setProperty(ButtonVariant::kProperty, QString::fromLatin1(ButtonVariant::kText));
        b->setStyleSheet(QStringLiteral("text-align: left; padding: 12px 20px;"));
        b->setEnabled(bool(tile.action));
        if (tile.busy) {
            auto* spinner = new BusySpinner(20, 2, b);
            spinner->move(20, 14);
            b->setStyleSheet(QStringLiteral("text-align: left; padding: 12px 20px 12px 52px;"));
        } else {
            b->setIcon(Icons::icon(tile.icon, tile.action ? palette.ink : AppPalette::withOpacity(palette.ink, 0.4), 22));
        }
        b->setCursor(Qt::PointingHandCursor);
        v->addWidget(b);
        const auto action = tile.action;
        connect(b, &QPushButton::clicked, this, [this, action] {
            dismiss();
            if (action) action();
        });
    }
    setContent(body);
}

void DeckActionsSheet::setMode(BilingualReviewMode mode) {
    paintSegments(mode);
    m_actions.bilingualMode = mode;
    if (m_actions.setBilingualMode) m_actions.setBilingualMode(mode);
}

void DeckActionsSheet::paintSegments(BilingualReviewMode mode) {
    const AppPalette palette = AppPaletteContext::palette();
    // No padding of the theme's buttons: the labels fit the 36-pixel segments whole. The end
    // segments follow the frame's rounded corners (inside its one-pixel border); the others are
    // parted by a hairline on their left.
    const int inner = kSegmentRadius - 1;
    for (int i = 0; i < m_segments.size(); ++i) {
        QPushButton* b = m_segments[i];
        const bool selected = b->objectName() == QStringLiteral("deckActions.mode.") + modeKey(mode);
        b->setChecked(selected);
        const QColor background = selected ? palette.ink : palette.surface;
        const QColor text = selected ? palette.surface : AppPalette::withOpacity(palette.ink, 0.7);
        QString corners = QStringLiteral("border-radius: 0;");
        if (i == 0) corners = QStringLiteral("border-top-left-radius: %1px; border-bottom-left-radius: %1px;").arg(inner);
        if (i == m_segments.size() - 1) corners = QStringLiteral("border-top-right-radius: %1px; border-bottom-right-radius: %1px;").arg(inner);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; %2 %3 padding: 0; }")
                             .arg(background.name(), i > 0 ? QStringLiteral("border-left: 1px solid %1;").arg(palette.line.name()) : QString(),
                                  corners));
        if (auto* label = b->findChild<QLabel*>(QStringLiteral("deckActions.mode.label"))) {
            label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 700; background: transparent; }").arg(text.name(QColor::HexArgb)));
        }
    }
}
