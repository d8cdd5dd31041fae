/*
 * Turns the logged provider requests into titled JSON texts and shows them in a scrolling dialog
 * with copy buttons. The three build functions write their request kind as an indented body, and
 * PromptLogDialog calls them once, in its constructor, for both the sections and the text behind
 * "Copy all". The buttons end in copyPrompt, which fills the clipboard and confirms on the page
 * the dialog was opened from. That page is held through a QPointer, because it can go away while
 * the buttons still exist. showPromptLog is the entry: it answers an empty log with a message,
 * otherwise opens the dialog and waits for its result.
 */
#include "screens/deck_detail/prompt_log_view.h"

#include "theme/app_theme.h"
#include "uikit/icons.h"
#include "uikit/overlay_host.h"
#include "uikit/selectable_text.h"
#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>
#include <cmath>
#include <QTextDocument>

namespace prompt_log {

namespace {

QString body(const Json& object) { return QString::fromStdString(object.dump(2)); }

}  // namespace

// Microseconds are divided by 1000 to give the milliseconds Qt expects, so 5,000,000 becomes
// 5,000. Seconds are not printed: two requests made within the same minute carry the same date and
// differ only by the number in front of it.
QString formatPromptDate(const Timestamp& time) {
    return QDateTime::fromMSecsSinceEpoch(time.micros() / 1000, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The keys are assigned in the order they should be read, so moving a line here reorders the
// printed body. The system message stands before the user message in the array. No requests give
// an empty list, which addSection takes as the sign to leave the section out.
QList<PromptDisplayItem> buildTextPromptItems(const QList<OpenAiTextPromptLog>& requests) {
    QList<PromptDisplayItem> items;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const OpenAiTextPromptLog& r = requests[i];
        Json j = Json::object();
        j["model"] = r.model;
        j["temperature"] = r.temperature;
        j["response_format"] = r.responseFormat;
        Json system = Json::object();
        system["role"] = "system";
        system["content"] = r.systemPrompt;
        Json user = Json::object();
        user["role"] = "user";
        user["content"] = r.userPrompt;
        j["messages"] = Json::array({system, user});
        // The number counts from one, so the request at i = 0 is titled "Request 1".
        items.append({QStringLiteral("Request %1 • %2").arg(i + 1).arg(formatPromptDate(r.createdAt)), body(j)});
    }
    return items;
}

QList<PromptDisplayItem> buildImagePromptItems(const QList<OpenAiImagePromptLog>& requests) {
    QList<PromptDisplayItem> items;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const OpenAiImagePromptLog& r = requests[i];
        Json j = Json::object();
        j["model"] = r.model;
        j["prompt"] = r.prompt;
        j["size"] = r.size;
        j["n"] = r.count;
        j["request_type"] = toString(r.type);
        // Without a grid size the key stays in the body with the value null, so the reader sees
        // that none was set.
        j["grid_size"] = r.gridSize ? Json(*r.gridSize) : Json(nullptr);
        // Starts as an explicit array: a default Json is null, and a request without card indices
        // would then print null instead of [].
        Json indices = Json::array();
        for (qint64 index : r.cardIndices) indices.push_back(index);
        j["card_indices"] = std::move(indices);
        items.append({QStringLiteral("Request %1 • %2").arg(i + 1).arg(formatPromptDate(r.createdAt)), body(j)});
    }
    return items;
}

QList<PromptDisplayItem> buildAudioPromptItems(const QList<ElevenLabsPromptLog>& requests) {
    QList<PromptDisplayItem> items;
    for (const ElevenLabsPromptLog& r : requests) {
        Json j = Json::object();
        j["voice_id"] = r.voiceId;
        j["model_id"] = r.modelId;
        j["text"] = r.text;
        Json settings = Json::object();
        settings["stability"] = r.stability;
        settings["similarity_boost"] = r.similarityBoost;
        j["voice_settings"] = std::move(settings);
        j["card_index"] = r.cardIndex;
        // Unlike the other two builders, the title takes the stored card index as it stands,
        // without adding one. A stored 0 reads "Card 0" and so agrees with card_index in the body
        // below it.
        items.append({QStringLiteral("Card %1 • %2").arg(r.cardIndex).arg(formatPromptDate(r.createdAt)), body(j)});
    }
    return items;
}

// The clipboard is filled before the anchor is looked at: when the page is already gone and the
// anchor is null, the text is still copied and just the confirmation is dropped.
void copyPrompt(QWidget* anchor, const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    if (anchor) SnackbarHost::of(anchor)->showMessage(QString::fromLatin1(kCopiedMessage));
}

namespace {

// The distance between two lines of a body, as a multiple of its type size.
constexpr double kBodyLineHeight = 1.4;

// A request's body: plain text in monospace at the small body size, selectable.
QWidget* promptBody(const QString& text, QWidget* parent) {
    QFont mono(QStringLiteral("monospace"));
    // A system may have no family called "monospace"; the hint makes Qt fall back to a fixed-width
    // font, which keeps the JSON indents aligned.
    mono.setStyleHint(QFont::Monospace);
    // Qt takes whole pixels here, so a fractional type size is cut down: 12.5 becomes 12.
    mono.setPixelSize(int(AppTheme::type().bodySmall.pixelSize));
    return new SelectableText(text, mono, kBodyLineHeight, parent);
}

// One request: its title, a copy button and the body in monospace, selectable.
class PromptItemBox final : public QWidget {
public:
    PromptItemBox(const PromptDisplayItem& item, QWidget* anchor, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("promptLog.item"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(8);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* title = new ToneLabel(item.title, AppTheme::type().labelLarge, &AppPalette::ink, 1.0, this);
        title->setObjectName(QStringLiteral("promptLog.itemTitle"));
        title->setWordWrap(true);
        row->addWidget(title, 1);
        auto* copy = new QToolButton(this);
        copy->setObjectName(QStringLiteral("promptLog.copy"));
        copy->setIcon(Icons::icon(QStringLiteral("content_copy"), AppPaletteContext::palette(this).ink, 18));
        copy->setToolTip(QStringLiteral("Copy prompt"));
        copy->setAccessibleName(QStringLiteral("Copy prompt"));
        copy->setAutoRaise(true);
        copy->setCursor(Qt::PointingHandCursor);
        row->addWidget(copy, 0, Qt::AlignTop);
        column->addLayout(row);
        auto* text = promptBody(item.body, this);
        text->setObjectName(QStringLiteral("promptLog.body"));
        column->addWidget(text);
        // The handler keeps its own copy of the text, since `item` is a reference that need not
        // outlive this constructor.
        const QString copied = item.body;
        QPointer<QWidget> page = anchor;
        connect(copy, &QToolButton::clicked, this, [page, copied] { copyPrompt(page, copied); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppPalette palette = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A one pixel pen is centred on its path. Moving the outline in by half a pixel puts the
        // stroke on whole pixels: for a box 100 wide the path runs from 0.5 to 99.5 and the stroke
        // covers 0 to 1 and 99 to 100, with nothing clipped at the edge.
        p.setPen(QPen(palette.line, 1));
        p.setBrush(AppPalette::withOpacity(palette.canvas, 0.7));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

void addSection(QVBoxLayout* column, const QString& title, const QList<PromptDisplayItem>& items, QWidget* anchor,
                QWidget* parent) {
    // A service without requests adds neither heading nor spacing. A section with items ends in 12
    // + 16 = 28 pixels before whatever follows.
    if (items.isEmpty()) return;
    auto* heading = new ToneLabel(title, AppTheme::type().titleMedium, &AppPalette::ink, 1.0, parent);
    heading->setObjectName(QStringLiteral("promptLog.section"));
    column->addWidget(heading);
    column->addSpacing(8);
    for (const auto& item : items) {
        column->addWidget(new PromptItemBox(item, anchor, parent));
        column->addSpacing(12);
    }
    column->addSpacing(16);
}

// The viewer: a 680 wide surface whose whole content scrolls.
class PromptLogDialog final : public Overlay {
public:
    PromptLogDialog(const DeckPromptLog& log, QWidget* anchor) : Overlay(Placement::Center, nullptr) {
        setObjectName(QStringLiteral("promptLog"));
        setMaximumOverlayWidth(680);
        setCornerRadius(24);
        const auto text = buildTextPromptItems(log.textRequests);
        const auto images = buildImagePromptItems(log.imageRequests);
        const auto audio = buildAudioPromptItems(log.audioRequests);
        QStringList bodies;
        // Collects the bodies in the order the sections are added below, so "Copy all" gives them
        // as they stand on screen.
        for (const auto* list : {&text, &images, &audio})
            for (const auto& item : *list) bodies << item.body;

        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        m_scroll = new QScrollArea(this);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->viewport()->setAutoFillBackground(false);
        m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
        outer->addWidget(m_scroll);
        // Has no parent until setWidget hands it to the scroll area, which then owns it.
        m_body = new QWidget;
        auto* column = new QVBoxLayout(m_body);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(0);
        auto* header = new QHBoxLayout;
        auto* title = new ToneLabel(QStringLiteral("Generation prompts"), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, m_body);
        title->setObjectName(QStringLiteral("promptLog.title"));
        header->addWidget(title, 1);
        auto* close = new QToolButton(m_body);
        close->setObjectName(QStringLiteral("promptLog.close"));
        close->setIcon(Icons::icon(QStringLiteral("close"), AppPaletteContext::palette(this).ink, 20));
        close->setToolTip(QStringLiteral("Close"));
        close->setAccessibleName(QStringLiteral("Close"));
        close->setAutoRaise(true);
        close->setCursor(Qt::PointingHandCursor);
        header->addWidget(close);
        column->addLayout(header);
        column->addSpacing(8);
        auto* subtitle = new ToneLabel(QStringLiteral("These are the exact request bodies used for each service."),
                                       AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_body);
        subtitle->setWordWrap(true);
        column->addWidget(subtitle);
        column->addSpacing(16);
        auto* copyAll = new QPushButton(QStringLiteral("Copy all"), m_body);
        copyAll->setObjectName(QStringLiteral("promptLog.copyAll"));
        copyAll->setProperty(ButtonVariant::kProperty, ButtonVariant::kOutlined);
        copyAll->setIcon(Icons::icon(QStringLiteral("content_copy"), AppPaletteContext::palette(this).ink, 18));
        copyAll->setCursor(Qt::PointingHandCursor);
        // With no bodies the button is disabled, so a click cannot replace the clipboard's content
        // with an empty text.
        copyAll->setEnabled(!bodies.isEmpty());
        column->addWidget(copyAll, 0, Qt::AlignRight);
        column->addSpacing(12);
        addSection(column, QStringLiteral("OpenAI text"), text, anchor, m_body);
        addSection(column, QStringLiteral("OpenAI images"), images, anchor, m_body);
        addSection(column, QStringLiteral("ElevenLabs audio"), audio, anchor, m_body);
        column->addStretch(1);
        // Comes after the column has been filled, because the scroll area needs the widget's
        // layout to be in place when it takes the widget.
        m_scroll->setWidget(m_body);

        connect(close, &QToolButton::clicked, this, &Overlay::dismiss);
        // Bodies are separated by one blank line. The result is a series of JSON objects, not one
        // JSON value, so it does not parse as a whole.
        const QString all = bodies.join(QStringLiteral("\n\n"));
        QPointer<QWidget> page = anchor;
        connect(copyAll, &QPushButton::clicked, this, [page, all] { copyPrompt(page, all); });
    }

    bool hasHeightForWidth() const override { return true; }
    // The height comes from the wrapped content rather than from the scroll area, whose own size
    // hint does not follow its text. The outer layout has no margins, so the given width is passed
    // on to the body unchanged.
    int heightForWidth(int width) const override { return m_body->layout()->totalHeightForWidth(width); }

private:
    QScrollArea* m_scroll;
    QWidget* m_body;
};

}  // namespace

QCoro::Task<> showPromptLog(QWidget* anchor, std::optional<DeckPromptLog> log) {
    if (!log || log->isEmpty()) {
        SnackbarHost::of(anchor)->showMessage(QString::fromLatin1(kEmptyMessage));
        co_return;
    }
    // The dialog copies the texts it shows while it is constructed and keeps no reference to the
    // log.
    auto* dialog = new PromptLogDialog(*log, anchor);
    auto closed = dialog->result();
    dialog->open(anchor);
    // Awaited after open: waiting any earlier would suspend on a dialog that is not on screen yet
    // and that nobody could close.
    co_await closed;
}

}  // namespace prompt_log
