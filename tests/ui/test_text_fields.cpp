// Text fields with floating labels: where the label sits for an empty, focused and filled field
// (typed or set by code), the hint only once the label is up, the animated move, and the look.
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/motion.h"
#include "uikit/theme_applier.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "screenshots.h"
#include "test_main.h"

namespace text_fields_test {

enum class Kind { line, plain };
enum class Step { none, focus, type, setByCode, setByCodeSilently, setByCodeWhileHidden, setAndClearByCode, focusThenLeave };

// A form with a labelled field and a button to take the keyboard elsewhere.
struct Form {
    QWidget window;
    QWidget* field = nullptr;
    QPushButton* other = nullptr;

    explicit Form(Kind kind) {
        auto* v = new QVBoxLayout(&window);
        v->setContentsMargins(24, 24, 24, 24);
        if (kind == Kind::line) {
            auto* line = new QLineEdit;
            line->setPlaceholderText(QStringLiteral("you@example.com"));
            field = line;
        } else {
            auto* plain = new QPlainTextEdit;
            plain->setPlaceholderText(QStringLiteral("Why this entry"));
            plain->setFixedHeight(120);
            field = plain;
        }
        v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Email"), field, &window));
        other = new QPushButton(QStringLiteral("Other"));
        v->addWidget(other);
        window.resize(360, 260);
        window.show();
        QApplication::setActiveWindow(&window);
        other->setFocus();
    }

    FloatingLabel* label() const { return FloatingLabel::of(field); }
    void setText(const QString& text) {
        if (auto* line = qobject_cast<QLineEdit*>(field)) line->setText(text);
        else qobject_cast<QPlainTextEdit*>(field)->setPlainText(text);
    }
};

}  // namespace text_fields_test

using text_fields_test::Form;
using text_fields_test::Kind;
using text_fields_test::Step;

class TestTextFields final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ThemeApplier::apply(AppTheme::light()); }
    void init() { Motion::setReducedOverride(true); }
    void cleanup() { Motion::setReducedOverride(std::nullopt); }

    // The label rests inside the empty, unfocused field at the text's size, and sits on the
    // field's top edge, smaller, while the field has the keyboard or holds text, however the text
    // came; the hint shows only while the label is up.
    void labelRestsOrFloats_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Step>("step");
        QTest::addColumn<bool>("floating");
        for (const auto& [kind, name] : {std::pair{Kind::line, "line"}, std::pair{Kind::plain, "multi-line"}}) {
            QTest::addRow("%s empty", name) << kind << Step::none << false;
            QTest::addRow("%s focused", name) << kind << Step::focus << true;
            QTest::addRow("%s typed", name) << kind << Step::type << true;
            QTest::addRow("%s set by code", name) << kind << Step::setByCode << true;
            QTest::addRow("%s set by code while hidden", name) << kind << Step::setByCodeWhileHidden << true;
            QTest::addRow("%s set and cleared by code", name) << kind << Step::setAndClearByCode << false;
            QTest::addRow("%s focus left", name) << kind << Step::focusThenLeave << false;
        }
    }
    void labelRestsOrFloats() {
        QFETCH(Kind, kind);
        QFETCH(Step, step);
        QFETCH(bool, floating);
        Form form(kind);
        QTRY_VERIFY(form.other->hasFocus());
        switch (step) {
        case Step::none:
            break;
        case Step::focus:
        case Step::focusThenLeave:
            form.field->setFocus();
            QTRY_VERIFY(form.field->hasFocus());
            if (step == Step::focusThenLeave) {
                form.other->setFocus();
                QTRY_VERIFY(form.other->hasFocus());
            }
            break;
        case Step::type:
            form.field->setFocus();
            QTRY_VERIFY(form.field->hasFocus());
            QTest::keyClicks(form.field, QStringLiteral("ada@example.com"));
            form.other->setFocus();
            QTRY_VERIFY(form.other->hasFocus());
            break;
        case Step::setByCode:
            form.setText(QStringLiteral("ada@example.com"));
            break;
        case Step::setByCodeSilently: {
            const QSignalBlocker quiet(form.field);
            form.setText(QStringLiteral("ada@example.com"));
            break;
        }
        case Step::setByCodeWhileHidden:
            // A form filled in a page that is not shown (a console tab not chosen): nobody sees the
            // label move, so it is in its place as soon as the page shows, also where motion is
            // not reduced.
            Motion::setReducedOverride(false);
            form.window.hide();
            form.setText(QStringLiteral("ada@example.com"));
            form.window.show();
            QApplication::setActiveWindow(&form.window);
            break;
        case Step::setAndClearByCode:
            form.setText(QStringLiteral("ada@example.com"));
            form.setText(QString());
            break;
        }
        FloatingLabel* label = form.label();
        QVERIFY(label);
        // A silent change is seen once the field has drawn it.
        if (step == Step::setByCodeSilently) QTRY_VERIFY(label->isFloating());
        QCOMPARE(label->isFloating(), floating);
        QCOMPARE(label->progress(), floating ? 1.0 : 0.0);
        const QRectF text = label->textRect();
        const double fieldText = QFontInfo(form.field->font()).pixelSize();
        if (floating) {
            // Straddles the top edge, at the small size.
            QVERIFY2(qAbs(text.center().y()) <= 1.0, qPrintable(QString::number(text.center().y())));
            QCOMPARE(label->fontPixelSize(), FloatingLabel::kFloatedPixelSize);
        } else {
            // Inside the field, where its first line of text would be, at the text's size.
            QVERIFY(text.top() > 4 && text.bottom() < form.field->height());
            QVERIFY(text.left() >= AppTheme::light().input().padding);
            QCOMPARE(label->fontPixelSize(), fieldText);
            if (kind == Kind::line) QVERIFY(qAbs(text.center().y() - form.field->height() / 2.0) <= 2.0);
        }
        QVERIFY(label->fontPixelSize() > 0 && FloatingLabel::kFloatedPixelSize < fieldText);
        // The label is drawn over the field and reaches the room above it.
        QVERIFY(label->isVisible());
        QCOMPARE(label->geometry().top(), form.field->geometry().top() - FloatingLabel::kRoomAbove);
        const QColor hint = form.field->palette().color(QPalette::PlaceholderText);
        QCOMPARE(hint.alpha() > 0, floating);
    }

    // The move is animated: the label heads for its place at once and arrives when the motion
    // ends; under reduced motion it is there at once (above).
    void labelMoveIsAnimated() {
        Motion::setReducedOverride(false);
        Form form(Kind::line);
        QTRY_VERIFY(form.other->hasFocus());
        FloatingLabel* label = form.label();
        QSignalSpy settled(label, &FloatingLabel::settled);
        form.setText(QStringLiteral("ada@example.com"));
        QVERIFY(label->isFloating());
        QVERIFY(label->progress() < 1.0);
        QVERIFY(settled.wait());
        QCOMPARE(label->progress(), 1.0);
        QVERIFY(qAbs(label->textRect().center().y()) <= 1.0);

        // An empty field taking the keyboard: its hint shows once the label is up, not under the
        // label on its way.
        Form empty(Kind::line);
        QTRY_VERIFY(empty.other->hasFocus());
        const auto hintShown = [&] { return empty.field->palette().color(QPalette::PlaceholderText).alpha() > 0; };
        QSignalSpy up(empty.label(), &FloatingLabel::settled);
        empty.field->setFocus();
        QTRY_VERIFY(empty.field->hasFocus());
        QVERIFY(empty.label()->isFloating());
        QVERIFY(empty.label()->progress() < 1.0);
        QVERIFY(!hintShown());
        QVERIFY(up.wait());
        QCOMPARE(empty.label()->progress(), 1.0);
        QVERIFY(hintShown());
    }

    // A field hidden by code takes its label with it; a combo box with a choice floats its label.
    void labelFollowsTheField() {
        Form form(Kind::line);
        form.field->hide();
        QVERIFY(!form.label()->isVisible());
        form.field->show();
        QVERIFY(form.label()->isVisible());
        auto* combo = new QComboBox;
        combo->setFocusPolicy(Qt::NoFocus);
        combo->addItems({QStringLiteral("Spam"), QStringLiteral("Other")});
        combo->setCurrentIndex(-1);
        std::unique_ptr<QWidget> box(FloatingLabel::labelledBox(QStringLiteral("Reason"), combo));
        QVERIFY(!FloatingLabel::of(combo)->isFloating());
        QCOMPARE(FloatingLabel::of(combo)->text(), QStringLiteral("Reason"));
        box->show();
        // Chosen by code with its signals blocked (refilled quietly): seen once the box redraws.
        {
            const QSignalBlocker quiet(combo);
            combo->setCurrentIndex(1);
        }
        combo->update();
        QTRY_VERIFY(FloatingLabel::of(combo)->isFloating());
    }

    // Selected text (a dialog opens with its first field's text selected) reads in ink on its
    // light band, in light and dark.
    void selectedTextReads() {
        for (const bool dark : {false, true}) {
            ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
            const AppPalette palette = dark ? AppPalette::dark() : AppPalette::light();
            Form form(Kind::line);
            auto* line = qobject_cast<QLineEdit*>(form.field);
            QFont big = line->font();
            big.setPixelSize(28);
            line->setFont(big);
            line->setText(QStringLiteral("WWWW"));
            line->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(line->hasFocus());
            line->selectAll();
            const QImage shot = line->grab().toImage();
            // Over the first two letters (the cursor stands after the last), some stroke is in ink.
            const int start = AppTheme::light().input().padding;
            const int end = start + QFontMetrics(big).horizontalAdvance(QStringLiteral("WW"));
            double strongest = 0;
            QColor stroke;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = start; x < std::min(end, shot.width()); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    const double d = std::abs(c.lightnessF() - palette.ink.lightnessF());
                    if (1.0 - d > strongest) {
                        strongest = 1.0 - d;
                        stroke = c;
                    }
                }
            QVERIFY2(strongest > 0.85, qPrintable(QStringLiteral("%1: no ink-coloured stroke (closest %2)")
                                                       .arg(dark ? "dark" : "light", stroke.name())));
        }
        ThemeApplier::apply(AppTheme::light());
    }

    void screenshots() {
        const QString folder = testsupport::screenshotFolder();
        if (folder.isEmpty()) return;
        testsupport::forEachScreenshotVariant(folder, [](const testsupport::ScreenshotVariant& variant) {
            QWidget page;
            page.setAutoFillBackground(true);
            auto* v = new QVBoxLayout(&page);
            v->setContentsMargins(24, 24, 24, 24);
            v->setSpacing(12);
            auto* empty = new QLineEdit;
            empty->setPlaceholderText(QStringLiteral("you@example.com"));
            v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Email"), empty, &page));
            auto* focused = new QLineEdit;
            focused->setPlaceholderText(QStringLiteral("e.g., Birds"));
            v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Topic"), focused, &page));
            auto* filled = new QLineEdit(QStringLiteral("French"));
            v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Learning language"), filled, &page));
            auto* notes = new QPlainTextEdit;
            notes->setFixedHeight(96);
            v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Reason (optional)"), notes, &page));
            v->addStretch(1);
            page.resize(variant.size(QSize(390, 360), QSize(720, 360)));
            page.show();
            QApplication::setActiveWindow(&page);
            focused->setFocus();
            QTRY_VERIFY(focused->hasFocus());
            QVERIFY(variant.save(page, QStringLiteral("text_fields")));
        });
    }
};

TIVORN_TEST_MAIN(TestTextFields)
#include "test_text_fields.moc"
