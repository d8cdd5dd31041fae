#include "drawn_texts.h"
#include "plain_text_checks.h"
#include "platform/async.h"
#include "theme/theme_controller.h"
#include "theme/typefaces.h"
#include "uikit/bottom_sheet.h"
#include "uikit/card.h"
#include "uikit/chip.h"
#include "uikit/clamped_label.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/flow_layout.h"
#include "uikit/focus_keeper.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/motion.h"
#include "uikit/navigation_rail.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/scroll_input_policy.h"
#include "uikit/segmented_button.h"
#include "uikit/shadow.h"
#include "uikit/snackbar_host.h"
#include "uikit/surface_shadow.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"
#include "widgets/category_path_editor.h"
#include "widgets/section_card.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace {

QPushButton* buttonWithText(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// What a coroutine saw; shared so the test can read it after the widget is gone.
struct Outcome {
    bool finished = false;
    bool touchedWidget = false;
    std::optional<bool> answer;
};

// A screen-like widget whose coroutine waits on a confirmation and must not touch the widget once
// the widget is being destroyed.
class Probe final : public QWidget {
public:
    explicit Probe(std::shared_ptr<Outcome> outcome) : m_outcome(std::move(outcome)) {}
    ~Probe() override {
        m_lifetime.end();
        // Tearing down children (the overlay host with the dialog) answers the waiter.
    }

    QCoro::Task<> askToDelete() {
        auto alive = m_lifetime.guard();
        auto outcome = m_outcome;
        const bool yes = co_await confirm(this, QStringLiteral("Delete deck?"), QStringLiteral("It goes."),
                                          QStringLiteral("Delete"));
        outcome->finished = true;
        outcome->answer = yes;
        if (!alive) co_return;
        outcome->touchedWidget = true;
        m_answers.append(yes);
    }

    QList<bool> m_answers;

private:
    LifetimeToken m_lifetime;
    std::shared_ptr<Outcome> m_outcome;
};

// Sum of the channel distances of two colours.
int uikitColourDistance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// A page that scrolls: a column three times as tall as its scroll area, holding one control in the
// part shown at first.
struct UikitScrollPage {
    QWidget window;
    QScrollArea* scroll = nullptr;
    QLineEdit* before = nullptr;
    QLineEdit* inside = nullptr;

    UikitScrollPage() {
        auto* v = new QVBoxLayout(&window);
        before = new QLineEdit(&window);
        before->setObjectName(QStringLiteral("page.before"));
        v->addWidget(before);
        scroll = new QScrollArea(&window);
        scroll->setObjectName(QStringLiteral("page.scroll"));
        scroll->setWidgetResizable(true);
        auto* column = new QWidget;
        column->setMinimumHeight(900);
        auto* cv = new QVBoxLayout(column);
        inside = new QLineEdit(column);
        inside->setObjectName(QStringLiteral("page.inside"));
        cv->addWidget(inside);
        scroll->setWidget(column);
        v->addWidget(scroll);
        window.resize(320, 300);
    }
    QWidget* column() const { return scroll->widget(); }
    void show() {
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }
};

// Counts events of one type delivered to any object while it lives.
class UikitEventCounter final : public QObject {
public:
    UikitEventCounter(QEvent::Type type, int* count) : m_type(type), m_count(count) { qApp->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == m_type) ++*m_count;
        return false;
    }

private:
    QEvent::Type m_type;
    int* m_count;
};

// Counts the style, palette, font and paint events widgets receive while it lives, by type.
class UikitWidgetEventTally final : public QObject {
public:
    UikitWidgetEventTally() { qApp->installEventFilter(this); }
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
        case QEvent::StyleChange:
        case QEvent::PaletteChange:
        case QEvent::FontChange:
        case QEvent::Paint:
            if (object->isWidgetType()) ++counts[event->type()];
            break;
        default:
            break;
        }
        return false;
    }
    QMap<int, int> counts;
};

// The most opaque colour of an icon's pixmap: the colour it is drawn in.
QColor uikitIconInk(const QIcon& icon, int size) {
    const QImage img = icon.pixmap(size, size).toImage();
    QColor best(Qt::transparent);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).alpha() > best.alpha()) best = img.pixelColor(x, y);
    return best;
}

// A page with a control behind where a dialog opens, and the dialog of the category path editor
// with three chips, as the console opens it.
struct UikitDialogPage {
    QWidget page;
    QPushButton* behind = nullptr;
    QPushButton* opener = nullptr;
    Dialog* dialog = nullptr;
    CategoryPathEditor* editor = nullptr;

    UikitDialogPage() {
        Page::mark(&page);
        auto* v = new QVBoxLayout(&page);
        behind = new QPushButton(QStringLiteral("Home"), &page);
        behind->setObjectName(QStringLiteral("page.behind"));
        opener = new QPushButton(QStringLiteral("Edit category path"), &page);
        v->addWidget(behind);
        v->addWidget(opener);
        v->addStretch(1);
        page.resize(800, 700);
    }
    void show() {
        page.show();
        QApplication::setActiveWindow(&page);
        QVERIFY(QTest::qWaitForWindowActive(&page));
        opener->setFocus(Qt::OtherFocusReason);
        dialog = new Dialog(QStringLiteral("Edit category path"));
        editor = new CategoryPathEditor(QStringLiteral("Category path"), QStringLiteral("Language Learning > French"));
        editor->setPath(QStringLiteral("Languages > French > Grammar"));
        dialog->setContent(editor);
        dialog->addCloseButton(QStringLiteral("Cancel"));
        dialog->addAnswerButton(QStringLiteral("Save"), true, ButtonVariant::kFilled);
        dialog->open(&page);
        QCoreApplication::processEvents();
    }
    QWidget* focus() const { return QApplication::focusWidget(); }
    bool focusInDialog() const { return focus() && (focus() == dialog || dialog->isAncestorOf(focus())); }
    // The chip now at position i (the chips of an earlier path are deleted first).
    Chip* chip(int i) const {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        return editor->findChild<Chip*>(QStringLiteral("categoryPathEditor.chip.%1").arg(i));
    }
};

// The largest difference of one colour channel between two images of one size.
int largestChannelDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int most = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            most = std::max({most, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                             std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
        }
    }
    return most;
}

// A card casting a shadow inside a block faded by an opacity effect, over a window that paints the
// shadow (as a page's body paints its cards' shadows while its entrance fades them in).
struct FadedCard {
    QWidget host;
    QWidget* block;
    QGraphicsOpacityEffect* fade;
    Card* card;

    FadedCard(QSize size, QColor colour, double opacity) {
        host.resize(320, 360);
        host.setAutoFillBackground(true);
        block = new QWidget(&host);
        fade = new QGraphicsOpacityEffect(block);
        fade->setOpacity(opacity);
        block->setGraphicsEffect(fade);
        card = new Card(block);
        resize(size);
        card->setRadius(22);
        card->setShadow(BoxShadow{colour, QPointF(0, 10), 16, 0});
        host.show();
    }
    void resize(QSize size) {
        block->setGeometry(QRect(QPoint(40, 40), size));
        card->setGeometry(QRect(QPoint(0, 0), size));
    }
};

}  // namespace

class TestUikit final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { Motion::setReducedOverride(true); }

    // A cut label tells whether it is cut from the text and the font it has now, after either
    // changed; cut or not, it carries no tool tip.
    void cutLabelFollowsItsTextAndFont_data() {
        QTest::addColumn<QString>("change");
        QTest::addRow("long text, then short") << QStringLiteral("short");
        QTest::addRow("short text, then long") << QStringLiteral("long");
        QTest::addRow("font grows") << QStringLiteral("font");
    }
    void cutLabelFollowsItsTextAndFont() {
        QFETCH(QString, change);
        const QString longText = QStringLiteral("Irregular Spanish verbs in the preterite and the imperfect");
        const QString shortText = QStringLiteral("Verbs");
        QWidget host;
        ToneLabel label(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, &host);
        label.setElided(true);
        QFont small = label.font();
        small.setPixelSize(10);
        label.setFont(small);
        label.setFullText(change == QStringLiteral("short") ? longText : shortText);
        label.setGeometry(0, 0, QFontMetrics(small).horizontalAdvance(shortText) * 2, 20);
        host.show();
        const bool cutBefore = change == QStringLiteral("short");
        QCOMPARE(label.isCut(), cutBefore);
        QVERIFY(label.toolTip().isEmpty());
        if (change == QStringLiteral("font")) {
            QFont big = small;
            big.setPixelSize(40);
            label.setFont(big);
        } else {
            label.setFullText(change == QStringLiteral("short") ? shortText : longText);
        }
        const bool cutAfter = change != QStringLiteral("short");
        QCOMPARE(label.isCut(), cutAfter);
        QVERIFY(label.toolTip().isEmpty());
    }
    // A wrapped label's height for a width is the one its text, font, wrapping and margins give
    // now: after any of them changed it is what a label made with them says, for widths asked
    // before too (more widths than the label keeps), and, unchanged, what a plain label says.
    void wrappedLabelHeightFollowsWhatItShows_data() {
        QTest::addColumn<QString>("change");
        for (const char* change : {"nothing", "text", "font", "no wrapping", "breaking long words", "margin", "indent",
                                   "contents margins", "minimum height", "at most two lines"})
            QTest::addRow("%s", change) << QString::fromLatin1(change);
    }
    void wrappedLabelHeightFollowsWhatItShows() {
        QFETCH(QString, change);
        const QString text = QStringLiteral("Irregular Spanish verbs in the preterite and the imperfect, ELEVENLABS_VOICE_ID_FALLBACK_SPEAKER");
        QWidget host;
        const auto made = [&] {
            // A style without a line height of its own, so that a plain label measures the same.
            auto* label = new ToneLabel(text, AppTheme::type().bodySmall, &AppPalette::ink, 1.0, &host);
            label->setWordWrap(true);
            return label;
        };
        const auto apply = [&](ToneLabel& l) {
            if (change == QLatin1String("text")) l.setText(text + QLatin1Char(' ') + text);
            if (change == QLatin1String("font")) {
                QFont f = l.font();
                f.setPixelSize(f.pixelSize() > 0 ? f.pixelSize() * 2 : 30);
                l.setFont(f);
            }
            if (change == QLatin1String("no wrapping")) l.setWordWrap(false);
            if (change == QLatin1String("breaking long words")) l.setBreakLongWords(true);
            if (change == QLatin1String("margin")) l.setMargin(12);
            if (change == QLatin1String("indent")) l.setIndent(60);
            if (change == QLatin1String("contents margins")) l.setContentsMargins(30, 8, 30, 8);
            if (change == QLatin1String("minimum height")) l.setMinimumHeight(400);
            if (change == QLatin1String("at most two lines")) l.setMaxLines(2);
        };
        ToneLabel* label = made();
        QLabel plain(text);
        plain.setTextFormat(Qt::PlainText);
        plain.setFont(label->font());
        plain.setWordWrap(true);
        const QList<int> widths{120, 180, 260, 340, 420, 120, 260};
        for (int w : widths) QCOMPARE(label->heightForWidth(w), plain.heightForWidth(w));
        apply(*label);
        ToneLabel* fresh = made();
        apply(*fresh);
        for (int w : widths) QCOMPARE(label->heightForWidth(w), fresh->heightForWidth(w));
    }

    // A label that lays out its own lines keeps the ones it shows between its paints: after its
    // text, font, width, cut or line limit changed it shows and draws what a label made that way does.
    void labelLinesFollowWhatItShows_data() {
        QTest::addColumn<QString>("change");
        for (const char* change : {"nothing", "text", "font", "narrower", "cut", "not cut", "at most two lines", "breaking long words"})
            QTest::addRow("%s", change) << QString::fromLatin1(change);
    }
    void labelLinesFollowWhatItShows() {
        QFETCH(QString, change);
        const QString text = QStringLiteral("Irregular Spanish verbs in the preterite and the imperfect, ELEVENLABS_VOICE_ID_FALLBACK");
        QWidget host;
        host.resize(600, 400);
        const bool cutFirst = change == QLatin1String("not cut");
        const auto made = [&] {
            // A style with a line height: the label lays out and draws its lines itself.
            auto* label = new ToneLabel(text, AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, &host);
            label->setGeometry(0, 0, 260, 160);
            if (cutFirst) label->setElided(true);
            return label;
        };
        const auto apply = [&](ToneLabel& l) {
            if (change == QLatin1String("text")) l.setFullText(QStringLiteral("Verbs"));
            if (change == QLatin1String("font")) {
                QFont f = l.font();
                f.setPixelSize(f.pixelSize() > 0 ? f.pixelSize() * 2 : 30);
                l.setFont(f);
            }
            if (change == QLatin1String("narrower")) l.resize(150, 160);
            if (change == QLatin1String("cut")) l.setElided(true);
            if (change == QLatin1String("not cut")) l.setElided(false);
            if (change == QLatin1String("at most two lines")) l.setMaxLines(2);
            if (change == QLatin1String("breaking long words")) {
                l.setWordWrap(true);
                l.setBreakLongWords(true);
            }
        };
        ToneLabel* label = made();
        if (!cutFirst) label->setWordWrap(change != QLatin1String("breaking long words"));
        host.show();
        const QImage before = label->grab().toImage();
        const QStringList linesBefore = label->shownLines();
        apply(*label);
        ToneLabel* fresh = made();
        if (!cutFirst) fresh->setWordWrap(change != QLatin1String("breaking long words"));
        apply(*fresh);
        QCOMPARE(label->shownLines(), fresh->shownLines());
        QCOMPARE(largestChannelDifference(label->grab().toImage(), fresh->grab().toImage()), 0);
        QCOMPARE(label->shownLines() == linesBefore, change == QLatin1String("nothing"));
        if (change == QLatin1String("nothing")) QCOMPARE(largestChannelDifference(label->grab().toImage(), before), 0);
    }

    // A wrapped label of a style with a line height draws its lines that multiple of its size apart
    // (a style without one at the face's own spacing), asks for that height, whether it wraps or
    // is cut to one line, and gets it in a layout: measured on the glyphs drawn.
    void styledLinesStandAtTheirLineHeight_data() {
        QTest::addColumn<QString>("style");
        QTest::addColumn<double>("pitch");  // 0: the face's own line spacing
        QTest::addColumn<bool>("elided");
        const TextTheme& type = AppTheme::type();
        QTest::addRow("large display") << QStringLiteral("displayLarge") << type.displayLarge.pixelSize * 1.05 << false;
        QTest::addRow("medium headline") << QStringLiteral("headlineMedium") << type.headlineMedium.pixelSize * 1.1 << false;
        QTest::addRow("large body") << QStringLiteral("bodyLarge") << type.bodyLarge.pixelSize * 1.6 << false;
        QTest::addRow("medium body") << QStringLiteral("bodyMedium") << type.bodyMedium.pixelSize * 1.6 << false;
        QTest::addRow("medium body, semi-bold") << QStringLiteral("bodyMedium600") << type.bodyMedium.pixelSize * 1.6 << false;
        QTest::addRow("medium body cut to one line") << QStringLiteral("bodyMedium") << type.bodyMedium.pixelSize * 1.6 << true;
        QTest::addRow("small body, the face's own") << QStringLiteral("bodySmall") << 0.0 << false;
    }
    void styledLinesStandAtTheirLineHeight() {
        QFETCH(QString, style);
        QFETCH(double, pitch);
        QFETCH(bool, elided);
        const TextTheme& type = AppTheme::type();
        const QMap<QString, TextStyle> styles{{QStringLiteral("displayLarge"), type.displayLarge},
                                              {QStringLiteral("headlineMedium"), type.headlineMedium},
                                              {QStringLiteral("bodyLarge"), type.bodyLarge},
                                              {QStringLiteral("bodyMedium"), type.bodyMedium},
                                              {QStringLiteral("bodyMedium600"), type.bodyMedium.withWeight(600)},
                                              {QStringLiteral("bodySmall"), type.bodySmall}};
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // Two words, each as wide as the label: two lines.
        auto* label = new ToneLabel(QStringLiteral("HHHH HHHH"), styles.value(style), &AppPalette::ink, 1.0, &host);
        label->setWordWrap(true);
        label->setElided(elided);
        column->addWidget(label);
        column->addStretch(1);
        const bool ownSpacing = pitch == 0;
        if (ownSpacing) pitch = QFontMetricsF(label->font()).lineSpacing();
        const int width = QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("HHHH")) + 4;
        const int lines = elided ? 1 : 2;
        // The face's own spacing is measured as a plain label measures it, on whole pixels.
        const int height = ownSpacing ? label->heightForWidth(width) : int(std::ceil(lines * pitch - 1e-6));
        QCOMPARE(label->linePitch(), pitch);
        if (!elided) QCOMPARE(label->heightForWidth(width), height);
        QCOMPARE(label->sizeHint().height(), elided ? height : label->heightForWidth(label->sizeHint().width()));
        host.resize(width, 600);
        host.show();
        QTRY_COMPARE(label->height(), height);

        QImage image(label->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        label->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // The top and bottom rows of each band of ink, top to bottom.
        QList<QPair<int, int>> bands;
        bool inInk = false;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            for (int x = 0; x < image.width() && !ink; ++x) ink = qAlpha(image.pixel(x, y)) > 100;
            if (ink && !inInk) bands.append({y, y});
            if (ink) bands.last().second = y;
            inInk = ink;
        }
        QCOMPARE(bands.size(), lines);
        if (lines == 2) {
            const int measured = bands[1].first - bands[0].first;
            QVERIFY2(std::abs(measured - pitch) <= 1, qPrintable(QStringLiteral("lines %1 apart, expected %2").arg(measured).arg(pitch)));
        }
        // The glyphs sit inside the label, none cut at its top or bottom.
        QVERIFY(bands.first().first > 0);
        QVERIFY(bands.last().second < image.height() - 1);
    }

    // A label held to two lines shows the words of its text on at most two, the last ending in an
    // ellipsis only when text is left, and asks for the height of the lines it shows.
    void labelHeldToTwoLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::addRow("one line") << QStringLiteral("Biology") << 1 << false;
        QTest::addRow("two lines") << QStringLiteral("Biology: cell") << 2 << false;
        QTest::addRow("three lines' worth") << QStringLiteral("Biology: cell membranes and their transport proteins") << 2 << true;
    }
    void labelHeldToTwoLines() {
        QFETCH(QString, text);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        ToneLabel label(text, AppTheme::type().bodyMedium.withWeight(600));
        label.setWordWrap(true);
        label.setMaxLines(2);
        const int width = label.fontMetrics().horizontalAdvance(QStringLiteral("Biology:")) + 6;
        label.resize(width, label.heightForWidth(width));
        const QStringList shown = label.shownLines();
        QCOMPARE(shown.size(), lines);
        QCOMPARE(shown.last().endsWith(QStringLiteral("\u2026")), cut);
        if (!cut) QCOMPARE(shown.join(QLatin1Char(' ')), text);
        QCOMPARE(label.heightForWidth(width), int(std::ceil(lines * label.linePitch() - 1e-6)));
    }

    // A label that breaks long words asks for no more width than a letter, and at any width shows
    // all of its text, on as many lines as it asks height for.
    void longWordsBreakInsideTheLabel_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");  // at least
        QTest::addRow("an e-mail address") << 120 << QStringLiteral("maria.fernanda.oliveira@students.example-university.org") << 3;
        QTest::addRow("words and key names") << 150 << QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to .env.") << 3;
        QTest::addRow("lines of its own") << 150 << QStringLiteral("Worker stopped.\nTry again later.") << 2;
    }
    void longWordsBreakInsideTheLabel() {
        QFETCH(int, width);
        QFETCH(QString, text);
        QFETCH(int, lines);
        ToneLabel label(text, AppTheme::type().bodySmall);
        label.setWordWrap(true);
        label.setBreakLongWords(true);
        QVERIFY(label.minimumSizeHint().width() < width / 4);
        label.resize(width, label.heightForWidth(width));
        // The ink drawn, against the same text drawn one line per line of its own, unbroken.
        const auto ink = [](const QImage& image) {
            qint64 sum = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y));
            return sum;
        };
        QImage shown(label.size(), QImage::Format_ARGB32_Premultiplied);
        shown.fill(Qt::transparent);
        label.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage whole(2000, 200, QImage::Format_ARGB32_Premultiplied);
        whole.fill(Qt::transparent);
        {
            QPainter p(&whole);
            p.setFont(label.font());
            p.setPen(label.palette().color(QPalette::WindowText));
            p.drawText(QRect(0, 0, 2000, 200), Qt::AlignLeft | Qt::AlignTop, text);
        }
        QVERIFY2(std::abs(ink(shown) - ink(whole)) < ink(whole) / 20, qPrintable(QStringLiteral("%1 of %2").arg(ink(shown)).arg(ink(whole))));
        const double pitch = QFontMetricsF(label.font()).lineSpacing();
        QVERIFY2(label.height() >= std::floor(lines * pitch), qPrintable(QStringLiteral("%1 high, %2 a line").arg(label.height()).arg(pitch)));
    }

    // A clamped label shows the words of its text on at most its lines, the last one ending in an
    // ellipsis only when more text is left, and never wider than the label.
    void clampedLabelKeepsToItsLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::addRow("one short line") << QStringLiteral("travel > food") << 1 << false;
        QTest::addRow("two lines that fit") << QStringLiteral("languages > spanish > vocabulary > food") << 2 << false;
        QTest::addRow("more than two lines") << QStringLiteral("languages > spanish > vocabulary > food > kitchen > utensils > knives > forks") << 2 << true;
        QTest::addRow("one long run") << QString(80, QLatin1Char('x')) << 2 << true;
        // A run broken between two letters but shown whole on the two lines is not cut.
        QTest::addRow("one run over two lines") << QStringLiteral("languagesspanishvocabulary") << 2 << false;
        // Catalogue text that looks like markup: its tooltip (which reads markup) shows it as written.
        QTest::addRow("cut text that looks like markup")
            << QStringLiteral("languages > <b>spanish</b> > vocabulary > food &lt; kitchen > utensils > knives > forks") << 2 << true;
    }
    void clampedLabelKeepsToItsLines() {
        QFETCH(QString, text);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        QWidget host;
        ClampedLabel label(text, 2, &host);
        QFont font = label.font();
        font.setPixelSize(12);
        label.setFont(font);
        const QFontMetrics fm(font);
        const int width = fm.horizontalAdvance(QStringLiteral("languages > spanish >")) + 4;
        label.setGeometry(0, 0, width, label.heightForWidth(width));
        host.show();
        QCOMPARE(label.shownLines().size(), lines);
        QCOMPARE(label.isCut(), cut);
        QCOMPARE(label.shownLines().last().endsWith(QStringLiteral("\u2026")), cut);
        QCOMPARE(testsupport::toolTipShownText(label.toolTip()), cut ? text : QString());
        for (const QString& line : label.shownLines()) QVERIFY2(fm.horizontalAdvance(line) <= width, qPrintable(line));
        QCOMPARE(label.fullText(), text);
    }
    void init() { ConfirmSeam::reset(); }

    // ----------------------------------------------------------------------------------------------
    // Confirmation dialog

    void confirmAnswers_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("expected");
        QTest::addRow("confirming button") << "confirm" << true;
        QTest::addRow("cancel button") << "cancel" << false;
        QTest::addRow("escape key") << "escape" << false;
        QTest::addRow("click beside the dialog") << "scrim" << false;
        QTest::addRow("return key") << "return" << true;
        QTest::addRow("keypad enter") << "enter" << true;
        QTest::addRow("return on the focused cancel button") << "return on cancel" << false;
    }
    void confirmAnswers() {
        QFETCH(QString, how);
        QFETCH(bool, expected);
        auto outcome = std::make_shared<Outcome>();
        Probe page(outcome);
        page.resize(800, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        detach(page.askToDelete());

        auto* dialog = page.findChild<Dialog*>(QStringLiteral("confirmDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->title(), QStringLiteral("Delete deck?"));
        QCOMPARE(dialog->message(), QStringLiteral("It goes."));
        const auto buttons = dialog->buttons();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->text(), QStringLiteral("Cancel"));
        QCOMPARE(buttons[1]->text(), QStringLiteral("Delete"));
        QCOMPARE(buttons[1]->property(ButtonVariant::kProperty).toString(), QString::fromLatin1(ButtonVariant::kDanger));
        // The confirming button comes after "Cancel", to its right.
        QVERIFY(buttons[1]->geometry().left() > buttons[0]->geometry().right());

        if (how == "confirm") buttons[1]->click();
        else if (how == "cancel") buttons[0]->click();
        else if (how == "escape") QTest::keyClick(dialog, Qt::Key_Escape);
        else if (how == "return") QTest::keyClick(dialog, Qt::Key_Return);
        else if (how == "enter") QTest::keyClick(dialog, Qt::Key_Enter, Qt::KeypadModifier);
        else if (how == "return on cancel") {
            page.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&page));
            buttons[0]->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(buttons[0]->hasFocus());
            QTest::keyClick(buttons[0], Qt::Key_Return);
        } else QTest::mouseClick(OverlayHost::find(&page), Qt::LeftButton, {}, QPoint(5, 5));

        QTRY_VERIFY(outcome->finished);
        QCOMPARE(outcome->answer, std::optional<bool>(expected));
        QCOMPARE(page.m_answers, QList<bool>{expected});
        // The dialog is gone and the page is usable again.
        QTRY_VERIFY(!page.findChild<Dialog*>());
        QVERIFY(!OverlayHost::find(&page)->isVisible());
    }

    // Return and Enter press the button that has the keyboard, on a page as in a dialog, once
    // per press (a held key repeats nothing); a disabled button stays unpressed.
    void returnPressesTheFocusedButton_data() {
        QTest::addColumn<bool>("toolButton");
        QTest::addColumn<int>("key");
        QTest::addRow("push button, return") << false << int(Qt::Key_Return);
        QTest::addRow("push button, enter") << false << int(Qt::Key_Enter);
        QTest::addRow("tool button, return") << true << int(Qt::Key_Return);
    }
    void returnPressesTheFocusedButton() {
        QFETCH(bool, toolButton);
        QFETCH(int, key);
        QWidget page;
        auto* field = new QLineEdit(&page);
        QAbstractButton* button = toolButton ? static_cast<QAbstractButton*>(new QToolButton(&page)) : new QPushButton(QStringLiteral("Save"), &page);
        button->move(0, 40);
        page.resize(300, 200);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        button->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(button->hasFocus());
        QTest::keyClick(button, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(clicked.count(), 1);
        QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(button, &repeat);
        QCOMPARE(clicked.count(), 1);
        // Return in a field of the page presses nothing.
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(clicked.count(), 1);
        button->setFocus(Qt::TabFocusReason);
        button->setEnabled(false);
        QTest::keyClick(&page, Qt::Key_Return);
        QCOMPARE(clicked.count(), 1);
    }

    // In a dialog, Return in a field presses the confirming action; a dialog without one does
    // nothing on Return.
    void returnInADialogFieldPressesItsDefaultAction_data() {
        QTest::addColumn<bool>("withConfirming");
        QTest::addRow("confirming button") << true;
        QTest::addRow("close button only") << false;
    }
    void returnInADialogFieldPressesItsDefaultAction() {
        QFETCH(bool, withConfirming);
        QWidget page;
        page.resize(800, 600);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        auto* dialog = new Dialog(QStringLiteral("Adjust token balance"));
        auto* field = new QLineEdit;
        dialog->setContent(field);
        dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
        if (withConfirming) dialog->addAnswerButton(QStringLiteral("Save"), QStringLiteral("saved"), ButtonVariant::kFilled);
        QSignalSpy closed(dialog, &Overlay::closed);
        dialog->open(&page);
        QTRY_VERIFY(dialog->isVisible());
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Return);
        if (!withConfirming) {
            QCOMPARE(closed.count(), 0);
            QVERIFY(!dialog->defaultButton());
            dialog->dismiss();
            return;
        }
        QTRY_COMPARE(closed.count(), 1);
        QVERIFY(closed.first().at(0).toBool());  // answered, by the confirming button
    }

    // A dialog opens with the keyboard in its first field, its text selected: typing replaces the
    // value and Return saves what was typed. Also when it opens from a choice in a closing sheet.
    void dialogOpensInItsFirstField_data() {
        QTest::addColumn<bool>("fromSheet");
        QTest::addColumn<bool>("multiLine");
        QTest::addRow("opened on the page") << false << false;
        QTest::addRow("opened as a sheet closes") << true << false;
        QTest::addRow("multi-line field") << false << true;
    }
    void dialogOpensInItsFirstField() {
        QFETCH(bool, fromSheet);
        QFETCH(bool, multiLine);
        QWidget page;
        page.resize(800, 600);
        auto* behind = new QPushButton(QStringLiteral("Actions"), &page);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        behind->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(behind->hasFocus());

        auto* dialog = new Dialog(QStringLiteral("Adjust token balance"));
        auto* content = new QWidget;
        auto* v = new QVBoxLayout(content);
        auto* toggle = new ToggleSwitch(content);  // not a field: passed by
        v->addWidget(toggle);
        auto* line = new QLineEdit(QStringLiteral("120"), content);
        auto* box = new QPlainTextEdit(QStringLiteral("120"), content);
        box->setVisible(multiLine);
        line->setVisible(!multiLine);
        v->addWidget(line);
        v->addWidget(box);
        auto* second = new QLineEdit(content);
        v->addWidget(second);
        dialog->setContent(content);
        dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
        QString saved;
        dialog->addActionButton(QStringLiteral("Save"), ButtonVariant::kFilled, [&, dialog] {
            saved = multiLine ? box->toPlainText() : line->text();
            dialog->finish(saved);
        });
        QWidget* first = multiLine ? static_cast<QWidget*>(box) : line;

        if (fromSheet) {
            auto* sheet = new BottomSheet;
            auto* choice = new QPushButton(QStringLiteral("Adjust"));
            sheet->setContent(choice);
            QObject::connect(sheet, &Overlay::closed, sheet, [&page, dialog] { dialog->open(&page); });
            sheet->open(&page);
            QTRY_VERIFY(sheet->isVisible());
            sheet->finish(1);
        } else {
            dialog->open(&page);
        }
        QTRY_VERIFY(dialog->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), first);
        if (multiLine) return dialog->dismiss();
        QTest::keyClicks(line, QStringLiteral("75"));
        QCOMPARE(line->text(), QStringLiteral("75"));
        QTest::keyClick(line, Qt::Key_Return);
        QCOMPARE(saved, QStringLiteral("75"));
        QTRY_VERIFY(!page.findChild<Dialog*>());
    }

    void confirmSeamAnswersWithoutADialog() {
        auto outcome = std::make_shared<Outcome>();
        Probe page(outcome);
        ConfirmSeam::setNextAnswer(true);
        detach(page.askToDelete());
        QTRY_VERIFY(outcome->finished);
        QCOMPARE(outcome->answer, std::optional<bool>(true));
        QVERIFY(!page.findChild<Dialog*>());
        QCOMPARE(ConfirmSeam::requests().size(), 1);
        QCOMPARE(ConfirmSeam::requests()[0].confirmLabel, QStringLiteral("Delete"));
        // One answer only: the next question shows a dialog again.
        detach(page.askToDelete());
        QVERIFY(page.findChild<Dialog*>());
    }

    void waitingCoroutineDoesNotTouchADeadWidget() {
        auto outcome = std::make_shared<Outcome>();
        auto* page = new Probe(outcome);
        page->resize(600, 400);
        page->show();
        detach(page->askToDelete());
        QVERIFY(page->findChild<Dialog*>());
        delete page;
        // The page went away unanswered: the waiter hears "no" and stops before touching anything.
        QTRY_VERIFY(outcome->finished);
        QCOMPARE(outcome->answer, std::optional<bool>(false));
        QVERIFY(!outcome->touchedWidget);
    }

    void lifetimeTokenEndsBeforeTheObject() {
        LifetimeToken::Guard guard;
        QVERIFY(!guard);
        {
            LifetimeToken token;
            guard = token.guard();
            QVERIFY(guard);
            token.end();
            QVERIFY(!guard);  // ended while the token still exists, as at the start of a destructor
        }
        QVERIFY(!guard);
    }

    void detachSwallowsFailures() {
        bool ran = false;
        auto failing = [](bool* flag) -> QCoro::Task<int> {
            *flag = true;
            throw std::runtime_error("Exception: boom");
            co_return 1;
        };
        QTest::ignoreMessage(QtWarningMsg, "test task failed: Exception: boom");
        detach(failing(&ran), "test task");
        QVERIFY(ran);
    }

    void dialogAnswersAndCloseButtons() {
        QWidget page;
        page.resize(700, 500);
        page.show();
        auto* dialog = new Dialog(QStringLiteral("Add cards"));
        dialog->addCloseButton(QStringLiteral("Cancel"));
        auto* only = dialog->addAnswerButton(QStringLiteral("This deck only"), QStringLiteral("single"), ButtonVariant::kOutlined);
        dialog->addAnswerButton(QStringLiteral("All variants"), QStringLiteral("all"), ButtonVariant::kFilled);
        auto result = dialog->result();
        dialog->open(&page);
        QVERIFY(!result.isReady());
        // Centred in the page, at most 560 wide.
        QVERIFY(dialog->width() <= 560);
        QCOMPARE(dialog->geometry().center().x(), page.rect().center().x());
        only->click();
        QVERIFY(result.isReady());
        std::optional<QVariant> answer;
        auto reader = [](Future<Overlay::Answer> f, std::optional<QVariant>* out) -> QCoro::Task<> { *out = co_await f; };
        detach(reader(result, &answer));
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(answer->toString(), QStringLiteral("single"));

        auto* informing = new Dialog(QStringLiteral("Prompt log"), QStringLiteral("Nothing logged."));
        informing->addCloseButton(QStringLiteral("Close"));
        auto closed = informing->result();
        informing->open(&page);
        buttonWithText(informing, QStringLiteral("Close"))->click();
        QVERIFY(closed.isReady());
        Overlay::Answer none = QVariant(1);
        detach(reader(closed, &none));
        QTRY_VERIFY(!none.has_value());
    }

    // A dialog's title and message often carry a deck's topic or the server's words: markup in
    // them is shown as text.
    void dialogShowsItsTextsAsText() {
        Dialog dialog(QStringLiteral("Delete <b>Verbs</b>?"), QStringLiteral("<img src=\"x.png\"> was refused."));
        const auto labels = dialog.findChildren<QLabel*>();
        QCOMPARE(labels.size(), 2);
        for (QLabel* label : labels) QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
        QCOMPARE(dialog.title(), QStringLiteral("Delete <b>Verbs</b>?"));
    }

    void focusReturnsAfterTheDialog() {
        QWidget page;
        auto* field = new QLineEdit(&page);
        page.resize(600, 400);
        page.show();
        QApplication::setActiveWindow(&page);
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        auto* dialog = new Dialog(QStringLiteral("Rename"));
        dialog->addCloseButton(QStringLiteral("Cancel"));
        dialog->open(&page);
        QTRY_VERIFY(!field->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(field->hasFocus());
    }

    void bottomSheetSitsOnTheBottomEdge() {
        QWidget page;
        page.resize(1000, 700);
        page.show();
        auto* sheet = new BottomSheet;
        auto* body = new QWidget;
        body->setMinimumHeight(200);
        sheet->setContent(body);
        sheet->open(&page);
        QTRY_VERIFY(sheet->isVisible());
        QCOMPARE(sheet->geometry().bottom(), page.rect().bottom());
        QCOMPARE(sheet->width(), 640);
        QCOMPARE(sheet->geometry().center().x(), page.rect().center().x());
        sheet->dismiss();
        QTRY_VERIFY(!OverlayHost::find(&page)->isVisible());
    }

    // A press anywhere on a dialog's or a sheet's card (a blank spot, a label, a control that acts
    // on release) leaves it open; only a press beside it, on the dimmed page, closes it.
    void pressesInsideAnOverlayKeepItOpen_data() {
        QTest::addColumn<bool>("sheet");
        QTest::addRow("dialog") << false;
        QTest::addRow("bottom sheet") << true;
    }
    void pressesInsideAnOverlayKeepItOpen() {
        QFETCH(bool, sheet);
        QWidget page;
        page.resize(900, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto* body = new QWidget;
        auto* v = new QVBoxLayout(body);
        auto* caption = new QLabel(QStringLiteral("Layout"), body);
        auto* choice = new SegmentedButton({{QStringLiteral("1 per page"), {}}, {QStringLiteral("Grid"), {}}}, body);
        v->addWidget(caption);
        v->addWidget(choice);
        v->addSpacing(80);
        Overlay* overlay = nullptr;
        if (sheet) {
            auto* s = new BottomSheet;
            s->setContent(body);
            overlay = s;
        } else {
            auto* d = new Dialog(QStringLiteral("Export"), QStringLiteral("Pick a layout."));
            d->setContent(body);
            d->addCloseButton(QStringLiteral("Cancel"));
            overlay = d;
        }
        QSignalSpy closed(overlay, &Overlay::closed);
        overlay->open(&page);
        QTRY_VERIFY(overlay->isVisible());
        auto* host = OverlayHost::find(&page);

        QTest::mouseClick(choice, Qt::LeftButton, {}, choice->segmentRect(1).center());
        QCOMPARE(choice->selectedIndex(), 1);
        QTest::mouseClick(caption, Qt::LeftButton, {}, caption->rect().center());
        QTest::mouseClick(body, Qt::LeftButton, {}, QPoint(body->width() / 2, body->height() - 10));
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(overlay->width() - 6, overlay->height() / 2));
        QCoreApplication::processEvents();
        QCOMPARE(closed.count(), 0);
        QVERIFY(overlay->isVisible());

        QTest::mouseClick(host, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(closed.count(), 1);
        QTRY_VERIFY(!host->isVisible());
    }

    // ----------------------------------------------------------------------------------------------
    // Keyboard focus

    // A control that is disabled while it works keeps the keyboard: Qt would hand it to the next
    // control (here a field, which would select its text, then a destructive button, which the next
    // Space would press); the focus waits on the page instead and comes back when the control is
    // enabled again.
    void focusStaysWithADisabledControl_data() {
        QTest::addColumn<QString>("disabled");
        QTest::addColumn<bool>("inDialog");
        QTest::addRow("the button itself") << "button" << false;
        QTest::addRow("the row around it") << "row" << false;
        QTest::addRow("the button, in a dialog") << "button" << true;
    }
    void focusStaysWithADisabledControl() {
        QFETCH(QString, disabled);
        QFETCH(bool, inDialog);
        FocusKeeper::install();
        QWidget window;
        window.resize(700, 500);
        auto* page = new QWidget(&window);
        page->resize(700, 500);
        Page::mark(page);
        auto* form = new QWidget;
        auto* v = new QVBoxLayout(form);
        auto* row = new QWidget(form);
        auto* h = new QHBoxLayout(row);
        auto* busy = new QPushButton(QStringLiteral("Test"), row);
        h->addWidget(busy);
        auto* field = new QLineEdit(QStringLiteral("25"), form);
        auto* destroy = new QPushButton(QStringLiteral("Remove goal"), form);
        v->addWidget(row);
        v->addWidget(field);
        v->addWidget(destroy);
        if (inDialog) {
            auto* dialog = new Dialog(QStringLiteral("Policy"));
            dialog->setContent(form);
            dialog->open(page);
        } else {
            form->setParent(page);
            form->resize(400, 300);
        }
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        busy->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(busy->hasFocus());
        QSignalSpy finished(field, &QLineEdit::editingFinished);
        QSignalSpy removed(destroy, &QPushButton::clicked);

        QWidget* target = disabled == "row" ? row : busy;
        target->setEnabled(false);
        QWidget* now = QApplication::focusWidget();
        QVERIFY2(now != field && now != destroy, qPrintable(now ? now->metaObject()->className() : QStringLiteral("none")));
        QVERIFY(field->selectedText().isEmpty());
        QCOMPARE(finished.count(), 0);
        if (now) QTest::keyClick(now, Qt::Key_Space);
        QCOMPARE(removed.count(), 0);

        target->setEnabled(true);
        QVERIFY(busy->hasFocus());
        QVERIFY(!FocusKeeper::parkedControl());

        // Once the learner has moved on, the control does not take the keyboard back.
        target->setEnabled(false);
        field->setFocus(Qt::MouseFocusReason);
        target->setEnabled(true);
        QVERIFY(field->hasFocus());
    }

    // A dialog hands the keyboard back to the control that opened it; when that control is busy
    // by then, it gets it as soon as it is enabled, and never its neighbour.
    void focusReturnsToABusyOpenerAfterTheDialog() {
        FocusKeeper::install();
        QWidget page;
        auto* opener = new QPushButton(QStringLiteral("Delete account"), &page);
        auto* next = new QPushButton(QStringLiteral("Log out"), &page);
        next->move(0, 60);
        page.resize(600, 400);
        page.show();
        QApplication::setActiveWindow(&page);
        QVERIFY(QTest::qWaitForWindowActive(&page));
        opener->setFocus(Qt::TabFocusReason);
        auto* dialog = new Dialog(QStringLiteral("Delete account?"));
        auto* yes = dialog->addAnswerButton(QStringLiteral("Delete"), true, ButtonVariant::kDanger);
        dialog->open(&page);
        QTRY_VERIFY(!opener->hasFocus());
        opener->setEnabled(false);
        yes->click();
        QTRY_VERIFY(!OverlayHost::find(&page)->isVisible());
        QVERIFY(!next->hasFocus());
        QCOMPARE(FocusKeeper::parkedControl(), opener);
        opener->setEnabled(true);
        QVERIFY(opener->hasFocus());
    }

    // Popping a page gives the keyboard back to where it was on the page below, not to the control
    // that follows the popped page in the tab chain (one made while the page was up).
    void focusReturnsBelowAPoppedPage() {
        Navigator nav;
        auto* root = new QWidget;
        auto* review = new QPushButton(QStringLiteral("Review now"), root);
        nav.setRoot(root);
        nav.resize(640, 480);
        nav.show();
        QApplication::setActiveWindow(&nav);
        QVERIFY(QTest::qWaitForWindowActive(&nav));
        review->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(review->hasFocus());
        auto* page = new QWidget;
        auto* flip = new QPushButton(QStringLiteral("Flip"), page);
        nav.push(page);
        flip->setFocus(Qt::TabFocusReason);
        auto* remove = new QPushButton(QStringLiteral("Remove goal"), root);
        remove->move(0, 60);
        remove->show();
        QTest::keyClick(flip, Qt::Key_Escape);
        QCOMPARE(nav.depth(), 1);
        QVERIFY(!remove->hasFocus());
        QVERIFY(review->hasFocus());
    }

    // The focus ring of a button shows clearly along its edge, in both themes and on filled
    // (ink or teal) and outlined buttons alike.
    void focusRingIsClearlyVisible_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("variant");
        for (const bool dark : {false, true}) {
            for (const char* variant : {ButtonVariant::kFilled, ButtonVariant::kOutlined, ButtonVariant::kDanger}) {
                QTest::addRow("%s %s", dark ? "dark" : "light", variant) << dark << QString::fromLatin1(variant);
            }
        }
    }
    void focusRingIsClearlyVisible() {
        QFETCH(bool, dark);
        QFETCH(QString, variant);
        ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
        QWidget window;
        auto* button = new QPushButton(QStringLiteral("Send password reset email"), &window);
        button->setProperty(ButtonVariant::kProperty, variant.toLatin1().constData());
        button->resize(260, 48);
        button->move(10, 10);
        auto* other = new QPushButton(QStringLiteral("Other"), &window);
        other->move(10, 80);
        window.resize(300, 140);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        other->setFocus(Qt::TabFocusReason);
        // As after a Tab press: the focus came from the keyboard.
        window.setAttribute(Qt::WA_KeyboardFocusChange);
        const QImage plain = button->grab().toImage();
        button->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(button->hasFocus());
        const QImage focused = button->grab().toImage();
        // Pixels whose colour changed strongly with focus, in the band along the edge (past the
        // rounded corners).
        const auto distance = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        int changed = 0;
        int band = 0;
        const int w = plain.width();
        const int h = plain.height();
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool edge = (x < 4 || x >= w - 4 || y < 4 || y >= h - 4) && x >= 16 && x < w - 16;
                if (!edge) continue;
                ++band;
                changed += distance(plain.pixelColor(x, y), focused.pixelColor(x, y)) > 150;
            }
        }
        QVERIFY2(changed * 3 > band, qPrintable(QStringLiteral("%1 of %2 edge pixels stand out").arg(changed).arg(band)));
        ThemeApplier::apply(AppTheme::light());
    }

    // A switch that is on shows its focus ring: on its teal track the ring brings colours that
    // are not teal.
    void toggleFocusRingShowsOnTheTrack_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void toggleFocusRingShowsOnTheTrack() {
        QFETCH(bool, dark);
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        QWidget window;
        auto* toggle = new ToggleSwitch(&window);
        toggle->setObjectName(QStringLiteral("toggle"));
        toggle->setChecked(true);
        toggle->move(10, 10);
        toggle->resize(toggle->sizeHint());
        auto* other = new QLineEdit(&window);
        other->move(10, 60);
        window.resize(200, 120);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        other->setFocus(Qt::TabFocusReason);
        // As after a Tab press: the focus came from the keyboard.
        window.setAttribute(Qt::WA_KeyboardFocusChange);
        const QImage plain = toggle->grab().toImage();
        toggle->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(toggle->hasFocus());
        const QImage focused = toggle->grab().toImage();
        const QColor teal = theme.palette().teal;
        int standsOut = 0;
        // Inside the track (past its outer pixel): a ring drawn around it would only look like
        // a wider track.
        for (int y = 2; y < plain.height() - 2; ++y)
            for (int x = 2; x < plain.width() - 2; ++x) {
                const QColor now = focused.pixelColor(x, y);
                standsOut += uikitColourDistance(plain.pixelColor(x, y), now) > 120 && uikitColourDistance(now, teal) > 120;
            }
        ThemeApplier::apply(AppTheme::light());
        QVERIFY2(standsOut >= 30, qPrintable(QStringLiteral("%1 pixels of the ring stand out").arg(standsOut)));
    }

    // Icon buttons light up softly under the pointer, in a rounded tint of the ink: no square
    // panel with its own frame.
    void iconButtonHoverIsASoftTint_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void iconButtonHoverIsASoftTint() {
        QFETCH(bool, dark);
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        QWidget window;
        window.setAutoFillBackground(true);
        auto* button = new QToolButton(&window);
        button->setObjectName(QStringLiteral("iconButton"));
        button->setIcon(Icons::icon(QStringLiteral("delete"), theme.palette().coral, 20));
        button->setIconSize(QSize(20, 20));
        button->setAutoRaise(true);
        button->move(10, 10);
        window.resize(80, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect area(button->geometry());
        const QImage plain = window.grab(area).toImage();
        button->setAttribute(Qt::WA_UnderMouse, true);
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(button, &enter);
        button->update();
        const QImage hovered = window.grab(area).toImage();
        button->setAttribute(Qt::WA_UnderMouse, false);
        ThemeApplier::apply(AppTheme::light());
        int changed = 0;
        int strongest = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                const int d = uikitColourDistance(plain.pixelColor(x, y), hovered.pixelColor(x, y));
                changed += d > 0;
                strongest = std::max(strongest, d);
            }
        QVERIFY2(changed > 0, "hovering shows nothing");
        QVERIFY2(strongest <= 90, qPrintable(QStringLiteral("a hover pixel changed by %1").arg(strongest)));
        QCOMPARE(hovered.pixelColor(0, 0), plain.pixelColor(0, 0));
    }

    // ----------------------------------------------------------------------------------------------
    // Scrolling pages

    // Over a drop-down, a number field or a slider the wheel scrolls the page unless that control
    // has the keyboard; then it changes the value and the page stays.
    void wheelTurnsOnlyAFocusedField_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("focused");
        for (const char* kind : {"combo", "spin", "slider"}) {
            QTest::addRow("%s without focus", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s with focus", kind) << QString::fromLatin1(kind) << true;
        }
    }
    void wheelTurnsOnlyAFocusedField() {
        QFETCH(QString, kind);
        QFETCH(bool, focused);
        QVERIFY(ScrollInputPolicy::isInstalled());
        UikitScrollPage page;
        QWidget* field = nullptr;
        std::function<int()> value;
        if (kind == QLatin1String("combo")) {
            auto* box = new QComboBox(page.column());
            box->addItems({QStringLiteral("Beginner"), QStringLiteral("Intermediate"), QStringLiteral("Advanced")});
            box->setCurrentIndex(1);
            value = [box] { return box->currentIndex(); };
            field = box;
        } else if (kind == QLatin1String("spin")) {
            auto* spin = new QSpinBox(page.column());
            spin->setRange(0, 50);
            spin->setValue(18);
            value = [spin] { return spin->value(); };
            field = spin;
        } else {
            auto* slider = new QSlider(Qt::Horizontal, page.column());
            slider->setRange(0, 50);
            slider->setValue(18);
            value = [slider] { return slider->value(); };
            field = slider;
        }
        field->setObjectName(QStringLiteral("page.field"));
        page.column()->layout()->addWidget(field);
        page.show();
        // Qt no longer hands the focus to the control for the wheel alone.
        QCOMPARE(field->focusPolicy(), Qt::StrongFocus);
        if (focused) {
            field->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(field->hasFocus());
        } else {
            page.before->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(page.before->hasFocus());
        }
        const int before = value();
        // The wheel reaches the widget under the pointer: the control or its inner editor.
        const QPoint at = field->rect().center();
        QWidget* target = field->childAt(at) ? field->childAt(at) : field;
        const QPointF local = target->mapFrom(field, at);
        QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As from the mouse: Qt offers a spontaneous wheel to the parents when it is not taken
        // (sendEvent would mark it as sent by the program, and offer it to the target alone).
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        QCoreApplication::instance()->notify(target, &wheel);
        QScrollBar* bar = page.scroll->verticalScrollBar();
        if (focused) {
            QVERIFY(value() != before);
            QCOMPARE(bar->value(), 0);
        } else {
            QCOMPARE(value(), before);
            QVERIFY2(bar->value() > 0, "the page did not scroll");
        }
    }

    // Tab goes from control to control: a scroll area carrying a page is passed over.
    void scrollAreasAreNoTabStops() {
        UikitScrollPage page;
        page.show();
        page.before->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(page.before->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(page.inside));
        // A click on the page's empty space still gives it the keys that scroll it.
        QVERIFY(page.scroll->focusPolicy() & Qt::ClickFocus);
    }

    // An open drop-down list stays in the theme: a panel below the field in the theme's surface
    // colour, with roomy rows, and no light band around it in the dark theme.
    void comboPopupStaysInTheTheme() {
        const AppTheme theme = AppTheme::dark();
        ThemeApplier::apply(theme);
        QWidget window;
        auto* box = new QComboBox(&window);
        box->setObjectName(QStringLiteral("combo"));
        box->addItems({QStringLiteral("Beginner"), QStringLiteral("Intermediate"), QStringLiteral("Advanced")});
        box->setCurrentIndex(1);
        box->resize(220, box->sizeHint().height());
        box->move(10, 10);
        window.resize(260, 300);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        box->showPopup();
        QWidget* popup = box->view()->window();
        QTRY_VERIFY(popup->isVisible());
        QCoreApplication::processEvents();
        const QImage shot = popup->grab().toImage();
        const int listTop = popup->mapToGlobal(QPoint(0, 0)).y();
        const int fieldBottom = box->mapToGlobal(QPoint(0, box->height())).y();
        const int rowHeight = box->view()->visualRect(box->model()->index(0, 0)).height();
        box->hidePopup();
        ThemeApplier::apply(AppTheme::light());
        const QColor surface = theme.palette().surface;
        int light = 0;
        int asSurface = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                light += std::min({c.red(), c.green(), c.blue()}) >= 245;
                asSurface += uikitColourDistance(c, surface) < 12;
            }
        // It drops below the field, as a panel with roomy rows, instead of a menu laid over it.
        QVERIFY2(listTop >= fieldBottom - 2, qPrintable(QStringLiteral("list at %1, field ends at %2").arg(listTop).arg(fieldBottom)));
        QVERIFY2(rowHeight >= 30, qPrintable(QStringLiteral("rows %1 px high").arg(rowHeight)));
        QVERIFY2(light == 0, qPrintable(QStringLiteral("%1 white pixels in the open list").arg(light)));
        QVERIFY2(asSurface * 2 > shot.width() * shot.height(), "the list is not on the surface colour");
    }

    // ----------------------------------------------------------------------------------------------
    // Navigator

    void navigatorPushPop() {
        Navigator nav;
        nav.resize(640, 480);
        auto* root = new QWidget;
        nav.setRoot(root);
        nav.show();
        QCOMPARE(nav.depth(), 1);
        QVERIFY(!nav.pop());

        bool returned = false;
        auto* detail = new QWidget;
        QPointer<QWidget> detailAlive(detail);
        auto opener = [](Navigator* n, QWidget* page, bool* flag) -> QCoro::Task<> {
            co_await n->push(page);
            *flag = true;
        };
        detach(opener(&nav, detail, &returned));
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(nav.currentPage(), detail);
        QVERIFY(!returned);
        QTest::keyClick(&nav, Qt::Key_Escape);
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(nav.currentPage(), root);
        QTRY_VERIFY(returned);
        QTRY_VERIFY(!detailAlive);

        nav.push(new QWidget);
        nav.push(new QWidget);
        QCOMPARE(nav.depth(), 3);
        nav.popToRoot();
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(nav.currentPage(), root);
        QCOMPARE(Navigator::of(root), &nav);
    }

    void pagesHaveTheirOwnHosts() {
        Navigator nav;
        nav.resize(640, 480);
        auto* root = new QWidget;
        nav.setRoot(root);
        auto* inner = new QWidget(root);
        auto* pushed = new QWidget;
        nav.push(pushed);
        QCOMPARE(Page::of(inner), root);
        QVERIFY(SnackbarHost::of(inner) != SnackbarHost::of(pushed));
        QCOMPARE(SnackbarHost::of(inner), SnackbarHost::find(root));
    }

    // ----------------------------------------------------------------------------------------------
    // Snack-bars

    void snackbarShowsExactTextForFourSeconds() {
        QWidget page;
        page.resize(800, 600);
        page.show();
        auto* host = SnackbarHost::of(&page);
        QCOMPARE(host->duration(), 4000);
        host->showMessage(QStringLiteral("User ID copied."));
        QCOMPARE(host->currentMessage(), QStringLiteral("User ID copied."));
        QVERIFY(host->isVisible());
        QCOMPARE(host->findChild<QLabel*>(QStringLiteral("snackbar.text"))->text(), QStringLiteral("User ID copied."));
        // Centred above the bottom edge.
        QCOMPARE(host->geometry().center().x(), page.rect().center().x());
        QVERIFY(host->geometry().bottom() < page.height());
        QTRY_VERIFY_WITH_TIMEOUT(host->currentMessage().isEmpty(), 6000);
        QVERIFY(!host->isVisible());
    }

    void snackbarQueuesBehindTheVisibleOne() {
        QWidget page;
        page.resize(800, 600);
        page.show();
        auto* host = SnackbarHost::of(&page);
        host->setDuration(150);
        QSignalSpy closed(host, &SnackbarHost::messageClosed);
        host->showMessage(QStringLiteral("Removed 1 downloaded deck."));
        host->showMessage(QStringLiteral("Removed 3 downloaded decks."));
        QCOMPARE(host->currentMessage(), QStringLiteral("Removed 1 downloaded deck."));
        QCOMPARE(host->pendingCount(), 1);
        QTRY_COMPARE(host->currentMessage(), QStringLiteral("Removed 3 downloaded decks."));
        QCOMPARE(closed.count(), 1);
        QTRY_VERIFY(host->currentMessage().isEmpty());
        QCOMPARE(host->shownMessages(),
                 QStringList({QStringLiteral("Removed 1 downloaded deck."), QStringLiteral("Removed 3 downloaded decks.")}));
    }

    void failureMessages_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        QTest::addRow("leading marker") << "Exception: Deck not found" << "Deck not found";
        QTest::addRow("only the first one") << "Exception: Exception: twice" << "Exception: twice";
        // Only a leading marker is the client's; one inside the text is part of the message.
        QTest::addRow("marker inside the text is kept") << "Upload failed: Exception: timeout" << "Upload failed: Exception: timeout";
        QTest::addRow("marker after a blank is kept") << " Exception: spaced" << " Exception: spaced";
        QTest::addRow("marker alone") << "Exception: " << "";
        QTest::addRow("no marker") << "Network unreachable" << "Network unreachable";
        QTest::addRow("different case is kept") << "exception: lower" << "exception: lower";
    }
    void failureMessages() {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        QCOMPARE(failureMessage(error), shown);
    }

    // ----------------------------------------------------------------------------------------------
    // Refresh

    void refreshRunsOncePerTurnAfterTheCaller() {
        QObject owner;
        int runs = 0;
        RefreshScheduler scheduler(&owner, [&] { ++runs; });
        scheduler.schedule();
        scheduler.schedule();
        scheduler.schedule();
        QCOMPARE(runs, 0);  // never inside the code that asked
        QVERIFY(scheduler.isPending());
        QTRY_COMPARE(runs, 1);
        QCoreApplication::processEvents();
        QCOMPARE(runs, 1);
        scheduler.schedule();
        scheduler.flush();
        QCOMPARE(runs, 2);
        QCoreApplication::processEvents();
        QCOMPARE(runs, 2);
    }

    // ----------------------------------------------------------------------------------------------
    // Controls

    void toggleSwitch() {
        ToggleSwitch sw;
        sw.show();
        QSignalSpy toggled(&sw, &ToggleSwitch::toggled);
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(sw.isChecked());
        QCOMPARE(toggled.count(), 1);
        sw.setEnabled(false);
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(sw.isChecked());
        QCOMPARE(sw.sizeHint(), QSize(52, 32));
    }

    void segmentedButton() {
        SegmentedButton seg({{QStringLiteral("Light"), QStringLiteral("light_mode")},
                             {QStringLiteral("Dark"), QStringLiteral("dark_mode")}});
        seg.resize(400, seg.sizeHint().height());
        seg.show();
        QSignalSpy chosen(&seg, &SegmentedButton::segmentChosen);
        QCOMPARE(seg.segmentRect(0).width() + seg.segmentRect(1).width(), 400);
        QTest::mouseClick(&seg, Qt::LeftButton, {}, seg.segmentRect(0).center());
        QCOMPARE(chosen.count(), 0);  // already selected
        QTest::mouseClick(&seg, Qt::LeftButton, {}, seg.segmentRect(1).center());
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).toInt(), 1);
        QCOMPARE(seg.selectedIndex(), 1);
        seg.setSelectedIndex(0);
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(seg.selectedIndex(), 0);
    }

    // Squeezed from its size hint down to its minimum, a segmented button gives up padding and
    // draws every label whole; a label without an icon stays amid its segment.
    void segmentedButtonLabelsStayWhole_data() {
        QTest::addColumn<bool>("icons");
        QTest::addColumn<int>("over");  // pixels over the minimum width; -1: the size hint
        for (const bool icons : {false, true}) {
            QTest::addRow("%s, at the minimum", icons ? "icons" : "labels") << icons << 0;
            QTest::addRow("%s, 5 px over the minimum", icons ? "icons" : "labels") << icons << 5;
            QTest::addRow("%s, 13 px over the minimum", icons ? "icons" : "labels") << icons << 13;
            QTest::addRow("%s, at the size hint", icons ? "icons" : "labels") << icons << -1;
        }
    }
    void segmentedButtonLabelsStayWhole() {
        QFETCH(bool, icons);
        QFETCH(int, over);
        SegmentedButton seg({{QStringLiteral("Sign in"), icons ? QStringLiteral("light_mode") : QString()},
                             {QStringLiteral("Create account"), icons ? QStringLiteral("dark_mode") : QString()}});
        seg.resize(over < 0 ? seg.sizeHint().width() : seg.minimumSizeHint().width() + over, seg.sizeHint().height());
        const QList<DrawnText> labels = drawnTexts(&seg);
        QCOMPARE(labels.size(), seg.count());
        for (int i = 0; i < seg.count(); ++i) {
            QCOMPARE(labels[i].text, seg.label(i));
            const QRect segment = seg.segmentRect(i);
            const double before = labels[i].box.left() - segment.left(), after = segment.left() + segment.width() - labels[i].box.right();
            QVERIFY2(after >= 0, qPrintable(QStringLiteral("%1 passes its segment's end by %2 px").arg(labels[i].text).arg(-after)));
            if (!icons)
                QVERIFY2(std::abs(before - after) <= 2,
                         qPrintable(QStringLiteral("%1: %2 px before, %3 after").arg(labels[i].text).arg(before).arg(after)));
        }
    }

    void chips() {
        Chip choice(QStringLiteral("Vocabulary"));
        choice.show();
        const int plainWidth = choice.sizeHint().width();
        QTest::mouseClick(&choice, Qt::LeftButton);
        QVERIFY(choice.isChecked());
        QVERIFY(choice.sizeHint().width() > plainWidth);  // room for the check mark
        QCOMPARE(Icons::nameOf(&choice), QStringLiteral("check"));
        // Selected in the palette's own slots instead: no check mark, so no wider.
        Chip flat(QStringLiteral("Vocabulary"));
        flat.setSelectedLook(&AppPalette::canvas, &AppPalette::line);
        flat.setChecked(true);
        QCOMPARE(flat.sizeHint().width(), plainWidth);
        QCOMPARE(Icons::nameOf(&flat), QString());

        Chip input(QStringLiteral("Languages > Spanish"), Chip::Kind::Input);
        input.resize(input.sizeHint());
        input.show();
        QSignalSpy deleted(&input, &Chip::deleteRequested);
        QSignalSpy clicked(&input, &Chip::clicked);
        QTest::mouseClick(&input, Qt::LeftButton, {}, input.deleteRect().center());
        QCOMPARE(deleted.count(), 1);
        QCOMPARE(clicked.count(), 0);
        QTest::mouseClick(&input, Qt::LeftButton, {}, QPoint(12, input.height() / 2));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(deleted.count(), 1);
    }

    void navigationRail() {
        NavigationRail rail;
        rail.setDestinations({{QStringLiteral("Home"), QStringLiteral("home_outlined"), QStringLiteral("home")},
                              {QStringLiteral("Browse"), QStringLiteral("storefront_outlined"), QStringLiteral("storefront")},
                              {QStringLiteral("Settings"), QStringLiteral("tune_outlined"), QStringLiteral("tune")}});
        rail.resize(rail.sizeHint());
        rail.show();
        QSignalSpy selected(&rail, &NavigationRail::destinationSelected);
        QCOMPARE(rail.itemRect(1).height(), NavigationRail::kRailItemHeight);
        QTest::mouseClick(&rail, Qt::LeftButton, {}, rail.itemRect(2).center());
        QCOMPARE(rail.selectedIndex(), 2);
        QCOMPARE(selected.count(), 1);
        QCOMPARE(selected.at(0).at(0).toInt(), 2);

        const int narrow = rail.sizeHint().width();
        rail.setMode(NavigationRail::Mode::ExtendedRail);
        QVERIFY(rail.sizeHint().width() > narrow);  // labels beside the icons

        rail.setMode(NavigationRail::Mode::BottomBar);
        rail.resize(300, NavigationRail::kBarHeight);
        QCOMPARE(rail.itemRect(0).width(), 100);
        QTest::mouseClick(&rail, Qt::LeftButton, {}, rail.itemRect(0).center());
        QCOMPARE(rail.selectedIndex(), 0);
    }

    // With the keyboard on the rail a ring goes round the selected destination and moves with Down,
    // so a page switched from the keyboard is seen switching.
    void navigationRailShowsItsFocusRing() {
        ThemeApplier::apply(AppTheme::light());
        QWidget window;
        auto* before = new QLineEdit(&window);
        auto* rail = new NavigationRail(NavigationRail::Mode::Rail, &window);
        rail->setDestinations({{QStringLiteral("Home"), QStringLiteral("home_outlined"), QStringLiteral("home")},
                               {QStringLiteral("Browse"), QStringLiteral("storefront_outlined"), QStringLiteral("storefront")}});
        rail->setGeometry(QRect(QPoint(0, 40), rail->sizeHint()));
        window.resize(200, 300);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Ring pixels: the teal band drawn round an item, beyond the selected item's indicator.
        const auto ringPixels = [rail](int index) {
            const QImage image = rail->grab(rail->itemRect(index)).toImage();
            const QColor teal = AppPalette::light().teal;
            int count = 0;
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y + 2);
                    count += std::abs(c.red() - teal.red()) < 40 && std::abs(c.green() - teal.green()) < 40 &&
                             std::abs(c.blue() - teal.blue()) < 40;
                }
            }
            return count;
        };
        before->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(before->hasFocus());
        const int unfocused = ringPixels(0);
        QTest::keyClick(before, Qt::Key_Tab);
        QTRY_VERIFY(rail->hasFocus());
        QVERIFY2(ringPixels(0) > unfocused + 10, qPrintable(QStringLiteral("%1 -> %2").arg(unfocused).arg(ringPixels(0))));
        QTest::keyClick(rail, Qt::Key_Down);
        QCOMPARE(rail->selectedIndex(), 1);
        QVERIFY(ringPixels(1) > unfocused + 10);
        QVERIFY(ringPixels(0) <= unfocused + 2);
    }

    void flowLayoutWraps() {
        QWidget box;
        auto* flow = new FlowLayout(&box, 10, 6);
        QList<QWidget*> items;
        for (int i = 0; i < 3; ++i) {
            auto* w = new QWidget;
            w->setFixedSize(100, 30);
            flow->addWidget(w);
            items.append(w);
        }
        QCOMPARE(flow->heightForWidth(400), 30);
        QCOMPARE(flow->heightForWidth(250), 66);
        box.resize(250, 66);
        box.show();
        flow->setGeometry(box.rect());
        QCOMPARE(items[1]->geometry().topLeft(), QPoint(110, 0));
        QCOMPARE(items[2]->geometry().topLeft(), QPoint(0, 36));
    }

    void shadowsAreCached() {
        shadow::clearCache();
        QImage img(200, 200, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        const BoxShadow s{QColor(0, 0, 0, 40), QPointF(0, 12), 20, 0};
        shadow::paintRounded(p, QRectF(40, 40, 120, 80), 24, s);
        shadow::paintRounded(p, QRectF(20, 20, 60, 140), 24, s);
        p.end();
        QCOMPARE(shadow::cacheSize(), 1);
        // Darker below the shape (offset down) than above it.
        QVERIFY(qAlpha(img.pixel(100, 130)) > qAlpha(img.pixel(100, 32)));
        QCOMPARE(qAlpha(img.pixel(199, 0)), 0);
    }

    // A shadow kept as a picture paints what paintRounded paints, wherever the rectangle moved by
    // whole pixels, faded or not: a spread, half-pixel edges (a card's), a shape too small for an
    // inside, a screen of twice the pixels. Where the shape's edges fall between pixels the
    // picture's pixels are rounded once more, by a level or two of a shadow this dark.
    void shadowPictureMatchesThePaintedShadow_data() {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<double>("radius");
        QTest::addColumn<double>("spread");
        QTest::addColumn<double>("dpr");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<int>("tolerance");
        // What a surface over it hides (left out), in the rectangle's coordinates.
        QTest::addColumn<QRect>("covered");
        QTest::addRow("whole pixels, spread") << QRectF(0, 0, 300, 90) << 12.0 << 6.0 << 1.0 << 1.0 << 0 << QRect();
        QTest::addRow("whole pixels, faded") << QRectF(0, 0, 300, 90) << 12.0 << 6.0 << 1.0 << 0.4 << 1 << QRect();
        QTest::addRow("card, half-pixel edges") << QRectF(0.5, 0.5, 239, 139) << 22.0 << 0.0 << 1.0 << 1.0 << 2 << QRect();
        QTest::addRow("card, faded") << QRectF(0.5, 0.5, 239, 139) << 22.0 << 0.0 << 1.0 << 0.4 << 2 << QRect();
        QTest::addRow("too small for an inside") << QRectF(0.5, 0.5, 30, 24) << 12.0 << 0.0 << 1.0 << 0.7 << 2 << QRect();
        QTest::addRow("twice the pixels") << QRectF(0.5, 0.5, 239, 139) << 22.0 << 0.0 << 2.0 << 0.6 << 2 << QRect();
        // Cut through edge pieces and corners at places that are not a piece's own edges.
        QTest::addRow("card, faded, part covered") << QRectF(0.5, 0.5, 239, 139) << 22.0 << 0.0 << 1.0 << 0.4 << 2 << QRect(37, -9, 101, 160);
        QTest::addRow("card, faded, corner covered") << QRectF(0.5, 0.5, 239, 139) << 22.0 << 0.0 << 1.0 << 0.4 << 2 << QRect(-13, 113, 45, 40);
        QTest::addRow("twice the pixels, part covered") << QRectF(0.5, 0.5, 239, 139) << 22.0 << 0.0 << 2.0 << 0.6 << 2 << QRect(71, 3, 93, 150);
    }
    void shadowPictureMatchesThePaintedShadow() {
        QFETCH(QRectF, rect);
        QFETCH(double, radius);
        QFETCH(double, spread);
        QFETCH(double, dpr);
        QFETCH(double, opacity);
        QFETCH(int, tolerance);
        QFETCH(QRect, covered);
        const QRect kCallersClip(0, 0, 190, 300);
        const BoxShadow s{QColor(20, 30, 60, 90), QPointF(0, 10), 16, spread};
        const QPoint moved(57, 41);
        const auto canvas = [&] {
            QImage image(QSize(420, 300) * dpr, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(QColor(236, 231, 220));
            return image;
        };
        QImage painted = canvas();
        {
            QPainter p(&painted);
            p.setRenderHint(QPainter::Antialiasing);
            p.setOpacity(opacity);
            // Painted under a clip of the caller's (a rectangle of the region being painted).
            if (!covered.isEmpty()) p.setClipRect(kCallersClip);
            shadow::paintRounded(p, rect.translated(moved), radius, s);
        }
        const shadow::Picture picture(rect, radius, s, dpr);
        QImage kept = canvas();
        {
            QPainter p(&kept);
            p.setRenderHint(QPainter::Antialiasing);
            p.setOpacity(opacity);
            if (!covered.isEmpty()) p.setClipRect(kCallersClip);
            picture.paint(p, moved, QRegion(covered.translated(moved)));
        }
        // Under what is covered the canvas is left as it was; everywhere else the shadow is whole.
        if (!covered.isEmpty()) {
            QPainter p(&painted);
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.fillRect(covered.translated(moved), QColor(236, 231, 220));
        }
        QVERIFY(largestChannelDifference(painted, canvas()) > 10);
        QVERIFY2(largestChannelDifference(kept, painted) <= tolerance, qPrintable(QString::number(largestChannelDifference(kept, painted))));
    }

    // The shadow of a card, painted from a kept picture (fading in or fully shown), is the one of
    // the card as it is now: after the card grew or its shadow changed colour (a theme switch) it
    // is what a card made with the new size or colour casts.
    void fadingCardShadowFollowsTheCard_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<double>("opacity");
        const QColor dark(10, 20, 40, 120);
        QTest::addRow("unchanged") << QSize(200, 120) << dark << 0.5;
        QTest::addRow("taller") << QSize(200, 220) << dark << 0.5;
        QTest::addRow("narrower") << QSize(150, 120) << dark << 0.5;
        QTest::addRow("another colour") << QSize(200, 120) << QColor(200, 40, 40, 160) << 0.5;
        QTest::addRow("further in") << QSize(200, 120) << dark << 0.8;
        QTest::addRow("fully shown") << QSize(200, 120) << dark << 1.0;
        QTest::addRow("fully shown, another colour") << QSize(200, 120) << QColor(200, 40, 40, 160) << 1.0;
        QTest::addRow("fully shown, taller") << QSize(200, 220) << dark << 1.0;
    }
    void fadingCardShadowFollowsTheCard() {
        QFETCH(QSize, size);
        QFETCH(QColor, colour);
        QFETCH(double, opacity);
        FadedCard changed(QSize(200, 120), QColor(10, 20, 40, 120), 0.5);
        const QImage before = changed.host.grab().toImage();
        changed.resize(size);
        changed.card->setShadow(BoxShadow{colour, QPointF(0, 10), 16, 0});
        changed.fade->setOpacity(opacity);
        if (opacity >= 1) changed.fade->setEnabled(false);
        const QImage now = changed.host.grab().toImage();
        // Against a card whose shadow is painted afresh, not from a picture kept for the first one.
        SurfaceShadow::dropPictures();
        FadedCard made(size, colour, opacity);
        if (opacity >= 1) made.fade->setEnabled(false);
        QCOMPARE(largestChannelDifference(now, made.host.grab().toImage()), 0);
        QCOMPARE(largestChannelDifference(now, before) == 0, QTest::currentDataTag() == QByteArray("unchanged"));
    }

    // While a card fades in, its shadow is left out only where the card's fill lies over it: where
    // its rounded corners and its half-covered edge pixels let the background show, the shadow
    // shows too; under the fill it is not painted.
    void fadingCardLeavesOutOnlyTheShadowItCovers_data() {
        QTest::addColumn<QPoint>("at");  // from the card's bottom-left pixel
        QTest::addColumn<bool>("shadowed");
        QTest::addRow("bottom-left corner, outside its curve") << QPoint(1, -1) << true;
        QTest::addRow("left edge, half covered") << QPoint(0, -40) << true;
        QTest::addRow("bottom edge, half covered") << QPoint(100, 0) << true;
        QTest::addRow("on a corner's arc, part covered") << QPoint(6, -7) << true;
        QTest::addRow("inside a corner, within its arc") << QPoint(9, -9) << false;
        QTest::addRow("just inside the left edge") << QPoint(1, -40) << false;
        QTest::addRow("just inside the bottom edge") << QPoint(100, -1) << false;
        QTest::addRow("inside") << QPoint(100, -60) << false;
    }
    void fadingCardLeavesOutOnlyTheShadowItCovers() {
        QFETCH(QPoint, at);
        QFETCH(bool, shadowed);
        FadedCard faded(QSize(200, 120), QColor(10, 20, 40, 200), 0.5);
        const QPoint pixel = faded.block->mapTo(&faded.host, QPoint(0, 119) + at);
        const QRgb with = faded.host.grab().toImage().pixel(pixel);
        faded.card->setShadow(std::nullopt);
        const QRgb without = faded.host.grab().toImage().pixel(pixel);
        QCOMPARE(with != without, shadowed);
    }

    // A card shown whole casts its whole shadow, inside too: a card that lets what lies beneath it
    // show through shows it (the inside a card fading in covers is left out only while it fades).
    void shownTranslucentCardShowsItsShadowThrough() {
        FadedCard faded(QSize(200, 120), QColor(10, 20, 40, 160), 0.5);
        faded.card->setSurfaceOpacity(0.3);
        faded.host.grab();
        faded.fade->setOpacity(1);
        faded.fade->setEnabled(false);
        const QPoint middle = faded.block->geometry().center();
        const QImage shown = faded.host.grab().toImage();
        faded.card->setShadow(std::nullopt);
        const QImage unshadowed = faded.host.grab().toImage();
        QVERIFY(shown.pixel(middle) != unshadowed.pixel(middle));
    }

    // A surface that moves (or the block holding it) leaves no shadow behind: what the window
    // shows afterwards, as its updates painted it, is what a fresh paint of it shows.
    void movedSurfaceLeavesNoShadowBehind_data() {
        QTest::addColumn<bool>("blockMoves");
        QTest::addRow("the card moves") << false;
        QTest::addRow("the block holding it moves") << true;
    }
    void movedSurfaceLeavesNoShadowBehind() {
        QFETCH(bool, blockMoves);
        QWidget host;
        host.resize(360, 360);
        host.setAutoFillBackground(true);
        auto* block = new QWidget(&host);
        block->setGeometry(30, 30, 160, 100);
        auto* card = new Card(block);
        card->setGeometry(0, 0, 160, 100);  // its shadow falls outside the block, on the window
        card->setRadius(16);
        card->setShadow(BoxShadow{QColor(10, 20, 40, 160), QPointF(0, 10), 16, 0});
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const auto shown = [&host] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            return host.screen()->grabWindow(host.winId()).toImage();
        };
        const QImage before = shown();
        QCOMPARE(largestChannelDifference(before, host.grab().toImage()), 0);
        if (blockMoves) block->move(block->pos() + QPoint(50, 120));
        else card->move(card->pos() + QPoint(40, 50));
        const QImage after = shown();
        QVERIFY(largestChannelDifference(after, before) > 0);
        QCOMPARE(largestChannelDifference(after, host.grab().toImage()), 0);
    }

    // A shadow's corner and edge pieces meet without a seam: along a row below the shape, from its
    // left end to its middle, the shadow only deepens, a pixel at a time, wherever the shape lies.
    void shadowPiecesMeetWithoutSeams_data() {
        QTest::addColumn<QRectF>("shape");
        QTest::addColumn<bool>("antialiased");
        QTest::addRow("whole pixels") << QRectF(40, 30, 300, 90) << true;
        QTest::addRow("half pixels") << QRectF(40.5, 30.5, 299, 89) << true;
        QTest::addRow("a third in") << QRectF(40.3, 30.3, 300.4, 90) << true;
        QTest::addRow("half pixels, aliased") << QRectF(40.5, 30.5, 299, 89) << false;
    }
    void shadowPiecesMeetWithoutSeams() {
        QFETCH(QRectF, shape);
        QFETCH(bool, antialiased);
        QImage img(400, 200, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        {
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing, antialiased);
            shadow::paintRounded(p, shape, 24, BoxShadow{QColor(0, 0, 0, 60), QPointF(0, 12), 20, 0});
        }
        for (const int y : {int(shape.bottom()) + 2, int(shape.bottom()) + 14}) {
            int deepest = 0;
            for (int x = 0; x <= int(shape.center().x()); ++x) {
                const int a = qAlpha(img.pixel(x, y));
                QVERIFY2(a >= deepest - 1 && a <= deepest + 2, qPrintable(QStringLiteral("at %1,%2: %3 after %4").arg(x).arg(y).arg(a).arg(deepest)));
                deepest = std::max(deepest, a);
            }
        }
    }

    // Every icon name the application asks for is a glyph of the icon font, drawn inside its box;
    // the names a screen's meaning rests on carry the font's code point for them.
    void iconsNamedByTheCodeAreFontGlyphs_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("codePoint");  // 0: any
        const QList<std::pair<const char*, uint>> named{
            {"cloud_sync", 0xeb5a}, {"bolt", 0xea0b}, {"account_circle", 0xe853}, {"apple", 0xea80},
            {"cloud_upload", 0xe2c3}, {"check_circle", 0xe86c}, {"play_circle_outline", 0xe039},
            {"auto_fix_high", 0xe663}, {"translate", 0xe8e2}, {"school", 0xe80c}, {"palette", 0xe40a},
            {"rule", 0xf1c2}, {"notes", 0xe26c}, {"delete_forever", 0xe92b}, {"delete_outline", 0xe92e},
            {"sync", 0xe627}, {"insights", 0xf092}, {"account_tree", 0xe97a}, {"science", 0xea4b},
            {"autorenew", 0xe863}, {"check_circle_outline", 0xe92d}, {"arrow_forward", 0xe5c8},
            {"fact_check", 0xf0c5}, {"block", 0xe14b}, {"remove_circle", 0xe15c}, {"manage_accounts", 0xf02e},
            {"restart_alt", 0xf053}, {"cloud_done", 0xe2bf}, {"cloud_off", 0xe2c1}, {"lock_open", 0xe898},
            {"password", 0xf042}, {"home", 0xe88a}, {"public", 0xe80b},
            // The line form: the font's "_outline" glyph where it has one, else the plain glyph.
            {"auto_fix_high_outlined", 0xe663}, {"home_outlined", 0xe88a}};
        for (const auto& [name, cp] : named) QTest::addRow("%s", name) << QString::fromLatin1(name) << cp;
        for (const char* name :
             {"account_balance_wallet", "add", "admin_panel_settings", "admin_panel_settings_outlined", "analytics", "arrow_back",
              "article", "auto_awesome", "auto_awesome_outlined", "bar_chart", "check", "chevron_left", "chevron_right",
              "cleaning_services", "close", "cloud", "content_copy", "crop_portrait", "dark_mode", "dashboard",
              "dashboard_outlined", "delete", "description", "edit", "expand_less", "expand_more", "fingerprint", "flag",
              "graphic_eq", "grid_view", "image", "key", "language", "light_mode", "lock", "logout", "mail", "menu_book",
              "monitor_heart", "more_vert", "person", "person_add", "picture_as_pdf", "play_arrow", "receipt_long", "refresh",
              "remove", "report", "save", "search", "settings", "shield", "star", "stop", "stop_circle", "storefront",
              "storefront_outlined", "style", "style_outlined", "system_update", "timer", "tune", "tune_outlined",
              "upload", "verified", "visibility", "visibility_off", "receipt", "stacked_bar_chart", "cloud_queue", "delete_sweep",
              "schedule", "layers", "book", "equalizer", "portrait", "clear_all", "clear"})
            QTest::addRow("%s", name) << QString::fromLatin1(name) << 0u;
    }
    void iconsNamedByTheCodeAreFontGlyphs() {
        QFETCH(QString, name);
        QFETCH(uint, codePoint);
        if (!QFile::exists(Icons::installedFontPath())) QSKIP("the icon font is not installed (scripts/setup installs it)");
        QVERIFY2(Icons::has(name), qPrintable(name));
        if (codePoint != 0) QCOMPARE(uint(*Icons::codePoint(name)), codePoint);
        const QImage img = Icons::pixmap(name, Qt::black, 24).toImage();
        QRect inked;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) > 0) inked |= QRect(x, y, 1, 1);
        // Drawn, and sized to its box (Material glyphs fill most of the 24-unit square, inside a
        // small margin), not cut off at an edge.
        QVERIFY2(inked.width() >= 8 || inked.height() >= 8, qPrintable(name));
        QVERIFY2(inked.width() <= 24 && inked.height() <= 24, qPrintable(name));
        const QPoint centre = inked.center();
        QVERIFY2(qAbs(centre.x() - 12) <= 4 && qAbs(centre.y() - 12) <= 4, qPrintable(QStringLiteral("%1 centred at %2,%3").arg(name).arg(centre.x()).arg(centre.y())));
    }

    // Different names draw different glyphs (a look-up that lands on one glyph for all would not).
    void iconsOfDifferentNamesDiffer() {
        if (!QFile::exists(Icons::installedFontPath())) QSKIP("the icon font is not installed (scripts/setup installs it)");
        const QStringList names{QStringLiteral("cloud_sync"), QStringLiteral("sync"), QStringLiteral("check_circle"),
                                QStringLiteral("check_circle_outline"), QStringLiteral("home"), QStringLiteral("lock"),
                                QStringLiteral("lock_open")};
        QSet<QByteArray> drawn;
        for (const auto& name : names) {
            const QImage img = Icons::pixmap(name, Qt::black, 24).toImage().convertToFormat(QImage::Format_ARGB32);
            drawn.insert(QByteArray(reinterpret_cast<const char*>(img.constBits()), img.sizeInBytes()));
        }
        QCOMPARE(drawn.size(), names.size());
        QVERIFY(!Icons::has(QStringLiteral("no_such_icon")));
        QVERIFY(Icons::names().contains(QStringLiteral("cloud_sync")));
    }

    // Without the font (or its name map) the log says so as a critical message and every icon is
    // blank; reading the installed files again brings the glyphs back.
    void missingIconFontIsToldLoudly_data() {
        QTest::addColumn<bool>("fontMissing");
        QTest::addRow("font") << true;
        QTest::addRow("name map") << false;
    }
    void missingIconFontIsToldLoudly() {
        QFETCH(bool, fontMissing);
        if (!QFile::exists(Icons::installedFontPath())) QSKIP("the icon font is not installed (scripts/setup installs it)");
        const QString missing = QStringLiteral("/nonexistent/tivorn-icons/file");
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Icons are drawn blank:.*/nonexistent/tivorn-icons/file")));
        const QString error = fontMissing ? Icons::load(missing, Icons::installedMapPath()) : Icons::load(Icons::installedFontPath(), missing);
        QVERIFY(error.contains(missing));
        QVERIFY(!Icons::has(QStringLiteral("home")));
        const QImage blank = Icons::pixmap(QStringLiteral("home"), Qt::black, 24).toImage();
        QCOMPARE(blank.pixelColor(12, 12).alpha(), 0);
        QCOMPARE(Icons::load(), QString());
        const QImage drawn = Icons::pixmap(QStringLiteral("home"), Qt::black, 24).toImage();
        QVERIFY(Icons::has(QStringLiteral("home")));
        QVERIFY(drawn != blank);
    }

    // ----------------------------------------------------------------------------------------------
    // Theme switch: what it restyles, and how it looks after

    // A switch restyles the widgets whose look the theme changes (buttons, fields), never sets
    // the application's style sheet again, and does no work for widgets the theme leaves alone:
    // ten times the labels cost nothing more.
    void themeSwitchWorkDoesNotGrowWithOtherWidgets() {
        ThemeApplier::apply(AppTheme::light());
        const auto switchWork = [](int labels) {
            QWidget window;
            auto* v = new QVBoxLayout(&window);
            for (int i = 0; i < 5; ++i) v->addWidget(new QPushButton(QStringLiteral("Button"), &window));
            for (int i = 0; i < labels; ++i) v->addWidget(new QLabel(QStringLiteral("Label"), &window));
            window.show();
            QCoreApplication::processEvents();
            int styleChanges = 0;
            UikitEventCounter counter(QEvent::StyleChange, &styleChanges);
            ThemeApplier::resetCounters();
            ThemeApplier::apply(AppTheme::dark());
            const auto work = ThemeApplier::counters();
            ThemeApplier::apply(AppTheme::light());
            return std::tuple{work.sheetSets, work.restyled, styleChanges};
        };
        const auto few = switchWork(10);
        const auto many = switchWork(100);
        QCOMPARE(std::get<0>(few), 0);
        QCOMPARE(std::get<0>(many), 0);
        QVERIFY2(std::get<1>(few) >= 5, qPrintable(QString::number(std::get<1>(few))));
        QCOMPARE(std::get<1>(many), std::get<1>(few));
        QCOMPARE(std::get<2>(many), std::get<2>(few));
    }

    // A switch over a scrolling page of rows, each a label, a field, a button, an icon button with
    // a themed icon and a pill with its own themed style sheet: the switch itself restyles,
    // re-tones and paints the rows the window shows alone, the same however many rows the page
    // holds (10, 20 or 30); scrolled through afterwards, every row costs the same events and has
    // its themed rules applied once.
    void themeSwitchEventsGrowLinearlyWithRows() {
        ThemeApplier::apply(AppTheme::light());
        struct Work {
            QMap<int, int> events;
            ThemeApplier::Counters counters;
            QMap<int, int> scrolledEvents;  // the switch and a scroll through every row after it
            ThemeApplier::Counters scrolled;
        };
        const auto switchWork = [](int rows) {
            QWidget window;
            auto* outer = new QVBoxLayout(&window);
            auto* scroll = new QScrollArea(&window);
            scroll->setWidgetResizable(true);
            auto* column = new QWidget;
            auto* v = new QVBoxLayout(column);
            for (int i = 0; i < rows; ++i) {
                auto* row = new QWidget(column);
                auto* h = new QHBoxLayout(row);
                h->addWidget(new QLabel(QStringLiteral("Row %1").arg(i), row));
                h->addWidget(new QLineEdit(row));
                h->addWidget(new QPushButton(QStringLiteral("Open"), row));
                auto* icon = new QToolButton(row);
                setThemedIcon(icon, [](const AppPalette& pal) { return Icons::icon(QStringLiteral("refresh"), pal.ink, 18); });
                h->addWidget(icon);
                auto* pill = new QLabel(QStringLiteral("queued"), row);
                setThemedStyleSheet(pill, [](const AppPalette& pal) {
                    return QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; }")
                        .arg(AppPalette::withOpacity(pal.teal, 0.2).name(QColor::HexArgb), pal.ink.name(QColor::HexArgb));
                });
                h->addWidget(pill);
                v->addWidget(row);
            }
            scroll->setWidget(column);
            outer->addWidget(scroll);
            window.resize(400, 240);
            window.show();
            QCoreApplication::processEvents();
            // Once there and back first: what a first switch does once is not counted.
            ThemeApplier::apply(AppTheme::dark());
            ThemeApplier::apply(AppTheme::light());
            QCoreApplication::processEvents();
            Work work;
            {
                UikitWidgetEventTally tally;
                ThemeApplier::resetCounters();
                ThemeApplier::apply(AppTheme::dark());
                QCoreApplication::sendPostedEvents();
                work.counters = ThemeApplier::counters();
                work.events = tally.counts;
                QScrollBar* bar = scroll->verticalScrollBar();
                while (bar->value() < bar->maximum()) {
                    bar->setValue(bar->value() + bar->pageStep());
                    QCoreApplication::processEvents();
                }
                QCoreApplication::sendPostedEvents();
                work.scrolled = ThemeApplier::counters();
                work.scrolledEvents = tally.counts;
            }
            ThemeApplier::apply(AppTheme::light());
            return work;
        };
        const Work w10 = switchWork(10);
        const Work w20 = switchWork(20);
        const Work w30 = switchWork(30);
        for (const int type : {int(QEvent::StyleChange), int(QEvent::PaletteChange), int(QEvent::FontChange), int(QEvent::Paint)}) {
            const QString what = QStringLiteral("event %1 of the switch: %2, %3, %4 for 10, 20, 30 rows")
                                     .arg(type)
                                     .arg(w10.events.value(type))
                                     .arg(w20.events.value(type))
                                     .arg(w30.events.value(type));
            QVERIFY2(w10.events.value(type) == w20.events.value(type) && w20.events.value(type) == w30.events.value(type), qPrintable(what));
        }
        QCOMPARE(w30.counters.restyled, w10.counters.restyled);
        QCOMPARE(w30.counters.rules, w10.counters.rules);
        QVERIFY(w10.counters.rules > 0 && w10.counters.rules < 20);
        QVERIFY(w10.events.value(QEvent::Paint) > 0);
        for (const int type : {int(QEvent::StyleChange), int(QEvent::PaletteChange), int(QEvent::FontChange)}) {
            const QString what = QStringLiteral("event %1 scrolled through: %2, %3, %4 for 10, 20, 30 rows")
                                     .arg(type)
                                     .arg(w10.scrolledEvents.value(type))
                                     .arg(w20.scrolledEvents.value(type))
                                     .arg(w30.scrolledEvents.value(type));
            QVERIFY2(w30.scrolledEvents.value(type) - w20.scrolledEvents.value(type) ==
                         w20.scrolledEvents.value(type) - w10.scrolledEvents.value(type),
                     qPrintable(what));
        }
        // Each row's button, field, icon button and pill are restyled, and nothing else per row.
        QVERIFY2(w20.scrolledEvents.value(QEvent::StyleChange) - w10.scrolledEvents.value(QEvent::StyleChange) == 40,
                 qPrintable(QString::number(w20.scrolledEvents.value(QEvent::StyleChange) - w10.scrolledEvents.value(QEvent::StyleChange))));
        QCOMPARE(w30.scrolled.restyled - w20.scrolled.restyled, w20.scrolled.restyled - w10.scrolled.restyled);
        QCOMPARE(w20.scrolled.rules - w10.scrolled.rules, 20);
        QCOMPARE(w30.scrolled.rules - w20.scrolled.rules, 20);
        QCOMPARE(w30.scrolled.sheetSets, 0);
    }

    // Widgets built in light and switched to dark look exactly like the same widgets built in
    // dark, and back again.
    void switchedWidgetsLookAsIfBuiltInTheTheme_data() {
        QTest::addColumn<bool>("toDark");
        QTest::addRow("light to dark") << true;
        QTest::addRow("dark to light") << false;
    }
    void switchedWidgetsLookAsIfBuiltInTheTheme() {
        QFETCH(bool, toDark);
        const auto build = [](QWidget& window) {
            window.setAutoFillBackground(true);
            auto* v = new QVBoxLayout(&window);
            auto* filled = new QPushButton(QStringLiteral("Save"), &window);
            filled->setProperty(ButtonVariant::kProperty, ButtonVariant::kFilled);
            auto* text = new QPushButton(QStringLiteral("Cancel"), &window);
            text->setProperty(ButtonVariant::kProperty, ButtonVariant::kText);
            auto* disabled = new QPushButton(QStringLiteral("Off"), &window);
            disabled->setEnabled(false);
            v->addWidget(filled);
            v->addWidget(text);
            v->addWidget(disabled);
            v->addWidget(new QPushButton(QStringLiteral("Outlined"), &window));
            auto* field = new QLineEdit(QStringLiteral("typed"), &window);
            v->addWidget(field);
            auto* box = new QComboBox(&window);
            box->addItems({QStringLiteral("Public"), QStringLiteral("Private")});
            v->addWidget(box);
            auto* bar = new QProgressBar(&window);
            bar->setValue(40);
            v->addWidget(bar);
            auto* tool = new QToolButton(&window);
            tool->setIcon(Icons::icon(QStringLiteral("refresh"), AppPaletteContext::palette().ink, 18));
            v->addWidget(tool);
            auto* pill = new QLabel(QStringLiteral("queued"), &window);
            setThemedStyleSheet(pill, [](const AppPalette& pal) {
                return QStringLiteral("QLabel { background: %1; color: %2; }").arg(pal.line.name(), pal.ink.name());
            });
            v->addWidget(pill);
            window.resize(300, 420);
            window.show();
            QCoreApplication::processEvents();
        };
        const AppTheme from = toDark ? AppTheme::light() : AppTheme::dark();
        const AppTheme to = toDark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(from);
        QWidget switched;
        build(switched);
        ThemeApplier::apply(to);
        QCoreApplication::processEvents();
        const QImage afterSwitch = switched.grab().toImage();
        QWidget fresh;
        build(fresh);
        const QImage builtIn = fresh.grab().toImage();
        ThemeApplier::apply(AppTheme::light());
        QCOMPARE(afterSwitch, builtIn);
    }

    // The one style sheet of both themes draws every control as the theme's own sheet does.
    void sheetOfBothThemesDrawsAsEachThemesOwn_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void sheetOfBothThemesDrawsAsEachThemesOwn() {
        QFETCH(bool, dark);
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        const auto shoot = [] {
            QWidget window;
            window.setAutoFillBackground(true);
            auto* v = new QVBoxLayout(&window);
            for (const char* variant : {ButtonVariant::kFilled, ButtonVariant::kOutlined, ButtonVariant::kText, ButtonVariant::kDanger}) {
                auto* b = new QPushButton(QString::fromLatin1(variant), &window);
                b->setProperty(ButtonVariant::kProperty, variant);
                v->addWidget(b);
            }
            auto* off = new QPushButton(QStringLiteral("Off"), &window);
            off->setEnabled(false);
            v->addWidget(off);
            v->addWidget(new QLineEdit(QStringLiteral("typed"), &window));
            auto* edit = new QPlainTextEdit(QStringLiteral("lines"), &window);
            edit->setFixedHeight(80);
            v->addWidget(edit);
            v->addWidget(new QSpinBox(&window));
            auto* bar = new QProgressBar(&window);
            bar->setValue(60);
            v->addWidget(bar);
            auto* scroll = new QScrollArea(&window);
            auto* tall = new QWidget;
            tall->setMinimumSize(100, 600);
            scroll->setWidget(tall);
            scroll->setFixedHeight(80);
            v->addWidget(scroll);
            window.resize(300, 560);
            window.show();
            QCoreApplication::processEvents();
            return window.grab().toImage();
        };
        ThemeApplier::apply(theme);
        const QImage both = shoot();
        qApp->setStyleSheet(theme.styleSheet());
        const QImage own = shoot();
        ThemeApplier::apply(AppTheme::light());
        QCOMPARE(both, own);
    }

    // A theme applied before the packaged typefaces were loaded leaves no trace once they are: a
    // button made after the next application has the font and size the theme's own sheet gives it.
    void sheetOfBothThemesTakesTypefacesLoadedLater_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void sheetOfBothThemesTakesTypefacesLoadedLater() {
        QFETCH(bool, dark);
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        Typefaces::ensureLoaded();
        QVERIFY(Typefaces::isAvailable(Typeface::SpaceGrotesk));
        const auto measure = [] {
            QWidget window;
            auto* v = new QVBoxLayout(&window);
            auto* button = themedButton(QStringLiteral("Search"), ButtonVariant::kOutlined, QStringLiteral("search"), {}, &window);
            v->addWidget(button);
            window.show();
            QCoreApplication::processEvents();
            return std::pair{button->font().toString(), button->sizeHint()};
        };
        ThemeApplier::apply(theme);
        const auto both = measure();
        qApp->setStyleSheet(theme.styleSheet());
        const auto own = measure();
        ThemeApplier::apply(AppTheme::light());
        QCOMPARE(both.first, own.first);
        QCOMPARE(both.second, own.second);
    }

    // ----------------------------------------------------------------------------------------------
    // Icons: kept once drawn, and drawn in the theme's colours

    void iconsAreDrawnOnce() {
        const QColor coral = AppPalette::light().coral;
        QCOMPARE(Icons::pixmap(QStringLiteral("home"), coral, 24).cacheKey(), Icons::pixmap(QStringLiteral("home"), coral, 24).cacheKey());
        QCOMPARE(Icons::icon(QStringLiteral("home"), coral, 24).cacheKey(), Icons::icon(QStringLiteral("home"), coral, 24).cacheKey());
        // Another colour, size or pixel ratio is another drawing.
        QVERIFY(Icons::pixmap(QStringLiteral("home"), coral, 24).cacheKey() != Icons::pixmap(QStringLiteral("home"), Qt::blue, 24).cacheKey());
        QVERIFY(Icons::pixmap(QStringLiteral("home"), coral, 24).cacheKey() != Icons::pixmap(QStringLiteral("home"), coral, 20).cacheKey());
        QVERIFY(Icons::pixmap(QStringLiteral("home"), coral, 24).cacheKey() != Icons::pixmap(QStringLiteral("home"), coral, 24, 2.0).cacheKey());
        QVERIFY(Icons::pixmap(QStringLiteral("home"), coral, 24).cacheKey() != Icons::pixmap(QStringLiteral("star"), coral, 24).cacheKey());
        QCOMPARE(Icons::pixmap(QStringLiteral("home"), coral, 24, 2.0).size(), QSize(48, 48));
    }

    // An icon made in a palette colour follows a theme switch as text does; one in a fixed colour
    // (coral, white) stays as it was made.
    void iconsFollowTheTheme_data() {
        QTest::addColumn<bool>("fromDark");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<double>("opacity");
        for (const bool dark : {false, true}) {
            const char* from = dark ? "dark to light" : "light to dark";
            QTest::addRow("%s, ink", from) << dark << "ink" << 1.0;
            QTest::addRow("%s, ink at 35%%", from) << dark << "ink" << 0.35;
            QTest::addRow("%s, surface", from) << dark << "surface" << 1.0;
            QTest::addRow("%s, coral", from) << dark << "coral" << 1.0;
            QTest::addRow("%s, white", from) << dark << "white" << 1.0;
        }
    }
    void iconsFollowTheTheme() {
        QFETCH(bool, fromDark);
        QFETCH(QString, slot);
        QFETCH(double, opacity);
        const auto colour = [&](const AppPalette& p) {
            if (slot == "ink") return AppPalette::withOpacity(p.ink, opacity);
            if (slot == "surface") return p.surface;
            if (slot == "coral") return p.coral;
            return QColor(Qt::white);
        };
        const AppPalette from = fromDark ? AppPalette::dark() : AppPalette::light();
        const AppPalette to = fromDark ? AppPalette::light() : AppPalette::dark();
        ThemeApplier::apply(fromDark ? AppTheme::dark() : AppTheme::light());
        QToolButton button;
        button.setIcon(Icons::icon(QStringLiteral("expand_more"), colour(from), 18));
        const auto near = [](QColor a, QColor b) { return uikitColourDistance(a, b) <= 9 && std::abs(a.alpha() - b.alpha()) <= 2; };
        QVERIFY(near(uikitIconInk(button.icon(), 18), colour(from)));
        ThemeApplier::apply(fromDark ? AppTheme::light() : AppTheme::dark());
        const bool follows = slot == "ink" || (slot == "surface" && from.surface != QColor(Qt::white));
        const QColor expected = follows ? colour(to) : colour(from);
        const QColor drawn = uikitIconInk(button.icon(), 18);
        QVERIFY2(near(drawn, expected), qPrintable(QStringLiteral("drawn %1, expected %2").arg(drawn.name(QColor::HexArgb), expected.name(QColor::HexArgb))));
        ThemeApplier::apply(AppTheme::light());
    }

    // ----------------------------------------------------------------------------------------------
    // Keyboard in dialogs

    // Tab and Backtab cycle through the dialog's controls and never reach the page behind; a
    // key on the focused control acts there, not behind.
    void tabStaysInsideTheDialog_data() {
        QTest::addColumn<bool>("backwards");
        QTest::addRow("tab") << false;
        QTest::addRow("backtab") << true;
    }
    void tabStaysInsideTheDialog() {
        QFETCH(bool, backwards);
        UikitDialogPage p;
        p.show();
        QVERIFY(p.focusInDialog());
        QSet<QWidget*> reached;
        QList<QWidget*> order;
        for (int i = 0; i < 24; ++i) {
            QTest::keyClick(p.focus(), backwards ? Qt::Key_Backtab : Qt::Key_Tab);
            QVERIFY2(p.focusInDialog(), qPrintable(QStringLiteral("press %1: %2").arg(i + 1).arg(p.focus() ? p.focus()->objectName() : QString())));
            reached.insert(p.focus());
            order.append(p.focus());
        }
        // Both fields, three chips, the add button and the two actions, then round again.
        QCOMPARE(reached.size(), 8);
        QCOMPARE(order.mid(8, 8), order.mid(0, 8));
        QVERIFY(reached.contains(p.chip(0)));
        p.dialog->dismiss();
    }

    // Removing a chip with the keyboard moves the focus to the chip now in its place, then the one
    // before it, and to the subcategory field when none is left; closing the dialog gives the
    // keyboard back to the control that opened it.
    void removingChipsKeepsTheKeyboardInTheDialog() {
        UikitDialogPage p;
        p.show();
        p.chip(1)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(p.chip(1), Qt::Key_Delete);
        QCOMPARE(p.editor->chipLabels(), (QStringList{QStringLiteral("Languages"), QStringLiteral("Grammar")}));
        QCOMPARE(p.focus(), p.chip(1));
        QTest::keyClick(p.focus(), Qt::Key_Space);
        QCOMPARE(p.focus(), p.chip(0));
        QTest::keyClick(p.focus(), Qt::Key_Backspace);
        QVERIFY(p.editor->chipLabels().isEmpty());
        QCOMPARE(p.focus(), p.editor->findChild<QLineEdit*>(QStringLiteral("categoryPathEditor.subcategory")));
        QVERIFY(!p.behind->hasFocus());
        // Focus sent to the page behind comes back.
        p.behind->setFocus(Qt::OtherFocusReason);
        QVERIFY(p.focusInDialog());
        QTest::keyClick(p.focus(), Qt::Key_Escape);
        QTRY_VERIFY(!p.page.findChild<Dialog*>());
        QCOMPARE(p.focus(), p.opener);
    }

    // A mouse click on a chip's delete mark also leaves the keyboard in the dialog.
    void clickedChipRemovalKeepsTheKeyboardInTheDialog() {
        UikitDialogPage p;
        p.show();
        Chip* last = p.chip(2);
        QTest::mouseClick(last, Qt::LeftButton, {}, last->deleteRect().center());
        QCOMPARE(p.editor->chipLabels().size(), 2);
        QVERIFY(p.focusInDialog());
        p.dialog->dismiss();
    }

    // The chips' delete controls and the add button show the focus ring when the keyboard is on
    // them.
    void chipControlsShowTheFocusRing() {
        UikitDialogPage p;
        p.show();
        QWidget* add = p.editor->findChild<QWidget*>(QStringLiteral("categoryPathEditor.add"));
        p.page.setAttribute(Qt::WA_KeyboardFocusChange);
        for (QWidget* control : {static_cast<QWidget*>(p.chip(0)), add}) {
            p.dialog->setFocus(Qt::OtherFocusReason);
            const QImage plain = control->grab().toImage();
            control->setFocus(Qt::TabFocusReason);
            QVERIFY(control->hasFocus());
            const QImage focused = control->grab().toImage();
            const QColor teal = AppPalette::light().teal;
            int ring = 0;
            for (int y = 0; y < plain.height(); ++y)
                for (int x = 0; x < plain.width(); ++x)
                    ring += uikitColourDistance(plain.pixelColor(x, y), focused.pixelColor(x, y)) > 60 &&
                            uikitColourDistance(focused.pixelColor(x, y), teal) < 60;
            QVERIFY2(ring >= 30, qPrintable(QStringLiteral("%1: %2 ring pixels").arg(control->objectName()).arg(ring)));
        }
        p.dialog->dismiss();
    }

    // A ring shows for focus the keyboard moved, not for focus a click (or the program after a
    // click) put on a control.
    void focusRingOnlyForKeyboardFocus() {
        QWidget window;
        auto* generate = new QPushButton(QStringLiteral("Generate"), &window);
        generate->move(10, 10);
        auto* toggle = new ToggleSwitch(&window);
        toggle->move(10, 70);
        toggle->resize(toggle->sizeHint());
        window.resize(200, 120);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QImage plain = toggle->grab().toImage();
        // After Tab the ring shows.
        generate->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(generate, Qt::Key_Tab);
        QVERIFY(toggle->hasFocus());
        QVERIFY(FocusRing::shows(toggle));
        QVERIFY(toggle->grab().toImage() != plain);
        // A click elsewhere, then focus moved there by the program: no ring.
        QTest::mouseClick(generate, Qt::LeftButton);
        toggle->setFocus(Qt::OtherFocusReason);
        QVERIFY(toggle->hasFocus());
        QVERIFY(!FocusRing::shows(toggle));
        QCOMPARE(toggle->grab().toImage(), plain);
    }

    // ----------------------------------------------------------------------------------------------
    // Theme application

    void themeFollowsTheController() {
        ThemeController controller;
        ThemeApplier applier(&controller);
        QVERIFY(!applier.isDark());
        QCOMPARE(AppPaletteContext::palette(), AppPalette::light());
        QCOMPARE(QApplication::palette().color(QPalette::Window), AppPalette::light().canvas);
        QSignalSpy applied(&applier, &ThemeApplier::applied);
        controller.setMode(ThemeMode::dark);
        QCOMPARE(applied.count(), 1);
        QCOMPARE(AppPaletteContext::palette(), AppPalette::dark());
        QCOMPARE(QApplication::palette().color(QPalette::Window), AppPalette::dark().canvas);
        QTRY_VERIFY(!applier.isAnimating());
        controller.setMode(ThemeMode::light);
        QCOMPARE(AppPaletteContext::palette(), AppPalette::light());
    }

    // The change fades with reduced motion too (that stills the card flip only), and the fade ends
    // on the window as the new theme draws it.
    void themeChangeCrossFades() {
        Motion::setReducedOverride(true);
        ThemeController controller;
        ThemeApplier applier(&controller);
        QWidget window;
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setAutoFillBackground(true);
        auto* label = new QLabel(QStringLiteral("Shown before the change"), &window);
        label->move(20, 20);
        label->show();
        QCoreApplication::processEvents();
        const QImage light = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        controller.setMode(ThemeMode::dark);
        QVERIFY(applier.isAnimating());
        QCOMPARE(AppPaletteContext::palette(), AppPalette::dark());
        // The fade starts from the window as it was before the change, and ends on it after.
        QCOMPARE(window.grab().toImage().convertToFormat(QImage::Format_RGB32), light);
        QTRY_VERIFY(!applier.isAnimating());
        const QImage dark = window.grab().toImage();
        QVERIFY(dark != light);
        QCOMPARE(dark.pixelColor(150, 100).rgb(), AppPalette::dark().canvas.rgb());
        controller.setMode(ThemeMode::light);
        QTRY_VERIFY(!applier.isAnimating());
    }

    // Drop-downs must look like drop-downs: the themed style sheet shapes the arrow's box, so the
    // arrow has to be drawn from the theme's own image, in each theme's ink.
    void comboBoxesShowTheirArrow_data() {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }
    void comboBoxesShowTheirArrow() {
        QFETCH(bool, dark);
        const AppTheme theme = dark ? AppTheme::dark() : AppTheme::light();
        ThemeApplier::apply(theme);
        QComboBox box;
        box.addItems({QStringLiteral("Public"), QStringLiteral("Private")});
        box.resize(220, box.sizeHint().height());
        const QImage shot = box.grab().toImage();
        // The arrow's box is the right-hand 28 px: count pixels there that stand out from the
        // field's fill (its most common colour) towards the ink.
        QHash<int, int> lightness;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = shot.width() - 28; x < shot.width(); ++x) ++lightness[shot.pixelColor(x, y).lightness()];
        int fill = 0;
        for (auto it = lightness.cbegin(); it != lightness.cend(); ++it)
            if (it.value() > lightness.value(fill)) fill = it.key();
        const int ink = theme.palette().ink.lightness();
        int inked = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = shot.width() - 28; x < shot.width(); ++x) {
                const int l = shot.pixelColor(x, y).lightness();
                inked += std::abs(l - fill) > 40 && std::abs(l - ink) < std::abs(l - fill);
            }
        QVERIFY2(inked > 8, qPrintable(QStringLiteral("%1 ink pixels in the arrow box").arg(inked)));
        ThemeApplier::apply(AppTheme::light());
    }
};

TIVORN_TEST_MAIN(TestUikit)
#include "test_uikit.moc"
