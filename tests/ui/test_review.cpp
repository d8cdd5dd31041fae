// The flip card, ruby text and the review screen: both faces and the turn, readings, a session of
// mixed ratings by keyboard and by buttons ending with the scheduler's states, the finished page,
// answer audio through a fake player, and opening the review from a window's navigator.

#include "fake_timers.h"
#include "fakes.h"
#include "plain_text_checks.h"
#include "platform/files.h"
#include "screenshots.h"
#include "screens/review_screen.h"
#include "utils/category_path.h"
#include "services/deck_library_store.h"
#include "services/fsrs_scheduler.h"
#include "services/generation_job_store.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "uikit/tone_label.h"
#include "state/app_context.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "uikit/animation_controller.h"
#include "uikit/audio_player.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"
#include "widgets/app_scopes.h"
#include "widgets/flashcard/flashcard_animator.h"
#include "widgets/flashcard/flashcard_face.h"
#include "widgets/flashcard/flashcard_view.h"
#include "widgets/flashcard/ruby_text.h"
#include "wait_task.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"

#include <cmath>

using testsupport::waitTask;

namespace {

// Stands in for the audio device by recording each call. Playback here has no end of its own: once
// playFile() has run, isPlaying() stays true until stop(), so the tests can act "while it plays"
// without any timing.
class ReviewFakeAudioPlayer final : public AudioPlayer {
public:
    QStringList played;
    // One entry per setPlaybackRate() call, so answerAudio() can check both the value and that the
    // first play set the rate just once.
    QList<double> rates;
    int stops = 0;
    bool playing = false;

    void setPlaybackRate(double rate) override { rates << rate; }
    void playFile(const QString& path) override {
        // The path is noted but the file is not opened; tests look for it on disk themselves.
        played << path;
        // The flag changes before the signal goes out, so a directly connected slot that asks
        // isPlaying() already gets the new state. stop() keeps the same order.
        playing = true;
        emit playingChanged(true);
    }
    void stop() override {
        ++stops;
        playing = false;
        emit playingChanged(false);
    }
    bool isPlaying() const override { return playing; }
};

// Encodes a single-colour picture in memory, so the tests need no image file. QBuffer writes
// straight into bytes, which is complete once save() returns.
QByteArray reviewPng(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(QColor(40, 140, 160));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a deck of count cards whose texts repeat after seven: card 7 is "perro" again, but its id
// still differs because the id carries the index. The fixed time and texts make every run start
// from the same data.
DeckDraft reviewDeck(const QString& topic, int count, bool withAudio = false) {
    DeckDraft d{.topic = topic,
                .difficulty = QStringLiteral("Beginner"),
                .category = QStringLiteral("Languages > Spanish"),
                .language = QStringLiteral("Spanish"),
                .answerLanguage = QStringLiteral("English"),
                .generatedAt = Timestamp::fromMicros(1'690'000'000'000'000, false)};
    const QStringList words{"perro", "gato", "casa", "libro", "agua", "sol", "luna"};
    const QStringList answers{"dog", "cat", "house", "book", "water", "sun", "moon"};
    for (int i = 0; i < count; ++i) {
        // The id deliberately holds a slash and a space, as in "Sounds/0 x" for the first card of
        // topic "Sounds". answerAudio() relies on this to see how an id is turned into a file
        // name.
        FlashcardDraft card{.id = QStringLiteral("%1/%2 x").arg(topic).arg(i),
                            .question = words[i % words.size()],
                            .answer = answers[i % answers.size()]};
        // The bytes differ by card ("ID3-fake-0", "ID3-fake-1") and are not real audio, which is
        // enough for a player that does not decode them. Without withAudio the field stays unset.
        if (withAudio) card.audioBytes = QByteArray("ID3-fake-") + QByteArray::number(i);
        d.cards << card;
    }
    return d;
}

// An AppState over real stores in a temporary folder, with clock, timers and random numbers under
// the test's control. Member order matters: members are destroyed in reverse, so state goes before
// the random source, timers and clock it points to, and the folder goes last. A screen keeps
// pointers to state and settings, so tests create it after the fixture and let it end first.
struct ReviewFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    // The numbers must stay equal to those of expectedRandom in sessionByKeyboardAndButtons(),
    // which recomputes the scheduler's results from the same sequence.
    ScriptedRandom random{{7, 11, 13, 17, 19, 23, 29, 31}};
    // Borrowed: the store belongs to the service inside state, so this pointer is good only while
    // state lives.
    SrsStore* srs = nullptr;
    std::unique_ptr<AppState> state;
    AppSettings settings;
    // The player most recently made by the factory, owned by whoever asked for it. It is null
    // until a screen has requested one and must not be used after that screen is gone.
    ReviewFakeAudioPlayer* player = nullptr;

    ReviewFixture() {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
        auto store = std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json")));
        // The raw pointer is taken before the unique_ptr is moved into the service; afterwards
        // store is empty.
        srs = store.get();
        parts.srs = std::make_unique<SrsService>(std::move(store), clock, &random);
        parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("jobs.json")));
        parts.clock = &clock;
        parts.timers = &timers;
        state = std::make_unique<AppState>(std::move(parts));
        // Loading finishes before a test adds decks, so a late load cannot mix with what the test
        // has put in. The folder is new, so there are no files to read yet.
        waitTask(state->loadLocalData());
        // The factory is shared by the whole process and must be set before a screen is built. It
        // hands over ownership of the fake and keeps a plain pointer for the test.
        AudioPlayer::setFactory([this] {
            auto p = std::make_unique<ReviewFakeAudioPlayer>();
            player = p.get();
            return p;
        });
    }
    // The factory's lambda captures this fixture, so it is removed here; left in place, the next
    // player created would write to a destroyed object.
    ~ReviewFixture() { AudioPlayer::setFactory({}); }

    // Returns a screen ready to be checked: the entrance animation is put at its end and pending
    // refreshes are applied. After later input a test calls flushRefresh() itself before it reads
    // labels. The caller owns the screen and must drop it before the fixture.
    std::unique_ptr<ReviewScreen> screen(const DeckLibraryItem& item, QSize size = {900, 900}) {
        auto s = std::make_unique<ReviewScreen>(item, state.get(), &settings, nullptr);
        s->resize(size);
        s->show();
        s->entrance()->setValue(1.0);
        s->flushRefresh();
        return s;
    }
};

// A missing label yields a marker such as "<missing review.title>", so a comparison fails with the
// name in its message instead of crashing on a null pointer.
QString textOf(QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// isVisibleTo() asks whether the widget would be visible if root were, so the answer does not
// depend on the window itself. A widget that does not exist counts as not shown; !shown()
// therefore covers both hidden and never built.
bool shown(QWidget* root, const char* name) {
    auto* w = root->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisibleTo(root);
}

}  // namespace


// Qt Test runs the private slots one by one, calling a slot's _data twin first to fill its table
// and then the slot once per row.
class TestReview final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row. With reduced motion on, turns end at once
    // and checks need no waiting; it also undoes the override that flipTurnsAndReverses() leaves
    // switched off.
    void init() { Motion::setReducedOverride(true); }

    // ---- flip card -----------------------------------------------------------------------------

    void flipCardShowsBothFaces() {
        const FlashcardStyle style = FlashcardStyle::fromTheme();
        // The arguments are the front text, the back text, an optional picture, whether the answer
        // side is up at the start, and the style.
        FlashcardView view({"perro"}, {"dog"}, std::nullopt, false, style);
        view.resize(400, 300);
        // isVisible() is false while the window itself is hidden, so the view must be shown before
        // the faces are checked.
        view.show();
        auto* front = view.findChild<FlashcardSurface*>("flashcard.front");
        auto* back = view.findChild<FlashcardSurface*>("flashcard.back");
        QVERIFY(front && back);
        QVERIFY(front->isVisible());
        QVERIFY(!back->isVisible());
        QCOMPARE(front->face()->text()->shownTexts(), QStringList{"perro"});
        QCOMPARE(back->face()->text()->shownTexts(), QStringList{"dog"});
        // Reduced motion: the card changes sides at once.
        view.setShowBack(true);
        QVERIFY(!view.animator()->isTurning());
        QVERIFY(back->isVisible());
        QVERIFY(!front->isVisible());
        QCOMPARE(view.animator()->duration(), 0);
        // A card first shown with its answer shows it at once, without a turn.
        FlashcardView answered({"q"}, {"a"}, std::nullopt, true, style);
        answered.resize(300, 200);
        answered.show();
        QVERIFY(!answered.animator()->isTurning());
        QVERIFY(answered.findChild<FlashcardSurface*>("flashcard.back")->isVisible());
    }

    // Follows a real turn, reversed half-way, and then checks the geometry of the turn by setting
    // the animator's value directly, without waiting for time to pass.
    void flipTurnsAndReverses() {
        // init() has switched motion off, and without motion there would be no mid-turn moment to
        // reverse from.
        Motion::setReducedOverride(false);
        FlashcardView view({"perro"}, {"dog"}, std::nullopt, false, FlashcardStyle::fromTheme(), nullptr, 2000);
        view.resize(400, 300);
        view.show();
        FlashcardAnimator* animator = view.animator();
        view.setShowBack(true);
        QVERIFY(animator->isTurning());
        // Waits until the turn is clearly under way, so that a jump back to 0 on reversal could be
        // told from a normal small step.
        QTRY_VERIFY(animator->value() > 0.2);
        const double turned = animator->value();
        view.setShowBack(false);  // a tap mid-turn turns back from the current angle
        // Reversing must carry on from the angle reached. With turned at 0.25 the value now has to
        // lie from 0.20 up to 1.0; the 0.05 allows for the little the animation may already have
        // moved back.
        QVERIFY(animator->value() >= turned - 0.05);
        QVERIFY(animator->value() < 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(!animator->isTurning(), 5000);
        // Value 0 is the front lying flat and 1 the back, so a reversed turn has to come to rest
        // at exactly 0.
        QCOMPARE(animator->value(), 0.0);
        QVERIFY(view.findChild<FlashcardSurface*>("flashcard.front")->isVisible());

        // A quarter turn still draws the front; the back only past it.
        animator->setValue(0.5);
        // The value runs from 0 to 1 over half a turn, so the angle is value times pi: 0.5 gives
        // pi/2, where the card is seen edge-on.
        QCOMPARE(animator->angle(), M_PI / 2);
        QVERIFY(!animator->showsBack());
        // 0.51 is about 91.8 degrees, just past the edge, which is where the drawn side changes.
        animator->setValue(0.51);
        QVERIFY(animator->showsBack());
        // The back is pre-turned: past a quarter turn its left edge lands on the left.
        const QTransform back = FlashcardAnimator::transformFor(0.75 * M_PI, QSizeF(400, 300), true);
        // At 135 degrees the middles of the left and right edges of a 400 by 300 card are mapped.
        // The left one must still have the smaller x; otherwise the answer would be drawn
        // mirrored.
        QVERIFY(back.map(QPointF(0, 150)).x() < back.map(QPointF(400, 150)).x());
        // The same check at 45 degrees for the front, which needs no turn in advance.
        const QTransform front = FlashcardAnimator::transformFor(0.25 * M_PI, QSizeF(400, 300), false);
        QVERIFY(front.map(QPointF(0, 150)).x() < front.map(QPointF(400, 150)).x());
        // At angle 0 the transform must leave points where they are, so a card at rest is not
        // shifted or scaled.
        QCOMPARE(FlashcardAnimator::transformFor(0, QSizeF(400, 300), false).map(QPointF(10, 20)), QPointF(10, 20));
    }

    void faceSharesTextAndImage() {
        const FlashcardStyle style = FlashcardStyle::fromTheme();
        FlashcardView view({"perro"}, {"dog"}, reviewPng(60, 40), false, style);
        view.resize(420, 400);
        view.show();
        for (const char* side : {"flashcard.front", "flashcard.back"}) {
            // Wrapping side in a QByteArray compares the characters; two plain char pointers would
            // be compared as addresses.
            view.setShowBack(QByteArray(side) == "flashcard.back");
            FlashcardFace* face = view.findChild<FlashcardSurface*>(side)->face();
            QVERIFY(face->hasImage());
            // The layout gets its final heights while events are processed, so the test waits for
            // a plausible height before measuring the ratio.
            QTRY_VERIFY2(face->textArea()->height() > 100, qPrintable(QString::number(face->textArea()->height())));
            const int text = face->textArea()->height();
            const int image = face->imageArea()->height();
            // Text and picture share the height 3 to 5, so text * 5 should equal image * 3: 135
            // and 225 both give 675. One pixel of rounding on each side shifts the two products by
            // 5 and 3, hence the tolerance of 8.
            QVERIFY2(std::abs(text * 5 - image * 3) <= 8, qPrintable(QStringLiteral("%1 : %2").arg(text).arg(image)));
        }
        FlashcardView plain({"perro"}, {"dog"}, std::nullopt, false, style);
        plain.resize(420, 400);
        plain.show();
        FlashcardFace* face = plain.findChild<FlashcardSurface*>("flashcard.front")->face();
        QVERIFY(!face->hasImage());
        // Without a picture there is no picture area at all, not an empty one, and the text gets
        // the full height of the face.
        QCOMPARE(face->imageArea(), nullptr);
        QTRY_COMPARE(face->textArea()->height(), face->height());
    }

    // ---- ruby text -----------------------------------------------------------------------------

    void rubyText_data() {
        QTest::addColumn<QList<RubySegment>>("segments");
        QTest::addColumn<std::optional<QString>>("reading");
        QTest::addColumn<QStringList>("shown");
        // Each segment pairs a base with its reading. In the expected list a reading comes before
        // its base, which is the order shownTexts() reports, from top to bottom.
        const QList<RubySegment> kanji{{"日本", "にほん"}, {"語", "ご"}};
        QTest::addRow("segments win over text and reading") << kanji << std::optional<QString>("にほんご")
                                                            << QStringList{"にほん", "日本", "ご", "語"};
        // The reading has spaces around it in the input and none in the expected list: it is
        // trimmed before it is shown.
        QTest::addRow("whole reading over the text") << QList<RubySegment>{} << std::optional<QString>(" nihongo ")
                                                     << QStringList{"nihongo", "日本語"};
        // A reading of spaces alone is treated as no reading, so no empty line is left above the
        // text.
        QTest::addRow("blank reading: text alone") << QList<RubySegment>{} << std::optional<QString>("   ") << QStringList{"日本語"};
        QTest::addRow("no reading") << QList<RubySegment>{} << std::optional<QString>() << QStringList{"日本語"};
    }
    void rubyText() {
        QFETCH(QList<RubySegment>, segments);
        QFETCH(std::optional<QString>, reading);
        QFETCH(QStringList, shown);
        RubyText ruby({QStringLiteral("日本語"), segments, reading}, FlashcardStyle::fromTheme().questionStyle);
        ruby.resize(300, 120);
        ruby.show();
        QCOMPARE(ruby.shownTexts(), shown);
        if (!segments.isEmpty()) {
            // Readings sit centred over their bases.
            const QList<QLabel*> labels = ruby.findChildren<QLabel*>();
            // labels[0] is the first reading and labels[1] its base. mapTo() brings the base's top
            // into the coordinates of the reading's geometry. Since bottom() is the last row
            // inside a rectangle, the + 1 lets the two touch or share one row but not overlap
            // further.
            QVERIFY(labels[0]->geometry().bottom() < labels[1]->mapTo(labels[0]->parentWidget(), QPoint(0, 0)).y() + 1);
            QCOMPARE(labels[0]->alignment(), Qt::AlignCenter);
        }
    }

    // Lines of a question, an answer and a reading stand their style's line height apart (1.2,
    // 1.2 and 1.1 times the size), not at the face's own spacing: measured on the drawn glyphs
    // from one line to the next, and in the height the text asks for.
    void rubyLinesStandAtTheirLineHeight_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<double>("pitch");
        // The expected distances come to 28.8 px here, 24 px for the answer and 14.52 px for the
        // reading.
        QTest::addRow("question, 24 px") << QStringLiteral("question") << 24 * 1.2;
        QTest::addRow("answer, 20 px") << QStringLiteral("answer") << 20 * 1.2;
        QTest::addRow("reading of a question, 13.2 px") << QStringLiteral("reading") << 13.2 * 1.1;
    }
    void rubyLinesStandAtTheirLineHeight() {
        QFETCH(QString, which);
        QFETCH(double, pitch);
        const FlashcardStyle style = FlashcardStyle::fromTheme();
        // A capital H has a flat top and no descender, so each line gives one clean band of ink
        // with its top at the same place in the line.
        const QString words = QStringLiteral("HHHH HHHH HHHH HHHH HHHH HHHH");
        const bool reading = which == QLatin1String("reading");
        // To measure a reading, the long text is passed as the reading over a single "H";
        // otherwise it is the text itself and there is no reading.
        RubyText ruby({reading ? QStringLiteral("H") : words, {}, reading ? std::optional<QString>(words) : std::nullopt},
                      which == QLatin1String("answer") ? style.answerStyle : style.questionStyle);
        ruby.resize(reading ? 60 : 120, 400);
        ruby.show();
        // The reading's label comes before its base, so the first label holds the wrapped lines in
        // all three cases.
        QLabel* lines = ruby.findChildren<QLabel*>().first();
        const int width = reading ? 60 : 120;
        // The image is as high as the label asks for at this width, so the last check compares the
        // height really used for drawing.
        QImage image(width, lines->heightForWidth(width), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        lines->resize(image.size());
        // DrawChildren alone leaves out the window background. The image stays transparent except
        // for the glyphs, and alpha can serve as the test for ink.
        lines->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // The top row of each band of ink, top to bottom.
        QList<int> bands;
        bool inInk = false;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            // The threshold of 100 skips faint antialiased edges, and the loop stops at the first
            // inked pixel of the row.
            for (int x = 0; x < image.width() && !ink; ++x) ink = qAlpha(image.pixel(x, y)) > 100;
            // A band begins where an inked row follows an empty one; further rows of the same line
            // add nothing.
            if (ink && !inInk) bands << y;
            inInk = ink;
        }
        // At least three lines are needed for the average to mean something, and this also rules
        // out dividing by zero below.
        QVERIFY2(bands.size() >= 3, qPrintable(QStringLiteral("%1 lines drawn").arg(bands.size())));
        // n lines have n - 1 gaps. Tops at rows 5, 34 and 63 give 58 / 2 = 29, which is within
        // 0.75 of the expected 28.8; averaging evens out the rounding of each line to whole
        // pixels.
        const double measured = double(bands.last() - bands.first()) / (bands.size() - 1);
        QVERIFY2(std::abs(measured - pitch) <= 0.75, qPrintable(QStringLiteral("lines %1 apart, expected %2").arg(measured).arg(pitch)));
        // The height counts the full pitch for each line and rounds up once at the end: three
        // lines of 28.8 make 86.4, so 87. Rounding per line would make long texts too tall.
        QCOMPARE(lines->heightForWidth(width), int(std::ceil(bands.size() * pitch)));
    }

    void readingStyle() {
        TextStyle base;
        // A style without a size or colour: the reading falls back to 11 px, since 0.55 of nothing
        // would leave it without a size, and the colour stays invalid so that none is made up.
        base.pixelSize = 0;
        base.color = QColor();
        const TextStyle unsized = RubyText::resolvedReadingStyle(base);
        QCOMPARE(unsized.pixelSize, 11.0);
        QVERIFY(!unsized.color.isValid());
        QCOMPARE(unsized.weight, 600);
        QCOMPARE(unsized.lineHeight, 1.1);
        base.pixelSize = 24;
        base.color = QColor(10, 20, 30);
        const TextStyle sized = RubyText::resolvedReadingStyle(base);
        // 0.55 of 24 exactly, in the style and in the font drawn with it.
        QCOMPARE(sized.pixelSize, 13.2);
        // The font may hold the size in a rounded form, so it is compared with a small tolerance,
        // while the style's own number is compared by QCOMPARE.
        QVERIFY2(std::abs(TextStyle::sizeOf(sized.font()) - 13.2) < 0.01, qPrintable(QString::number(TextStyle::sizeOf(sized.font()))));
        // rgb() ignores transparency, so the hue is checked here and the reduced alpha of 0.8
        // separately below.
        QCOMPARE(sized.color.rgb(), QColor(10, 20, 30).rgb());
        QVERIFY(qAbs(sized.color.alphaF() - 0.8) < 0.01);
    }

    // ---- review screen -------------------------------------------------------------------------

    void sessionByKeyboardAndButtons_data() {
        QTest::addColumn<bool>("keyboard");
        QTest::addRow("keyboard") << true;
        QTest::addRow("buttons") << false;
    }
    // Rates four new cards with the four ratings, by keys or by mouse, and compares what was
    // stored with a scheduler run on its own. Input is followed by flushRefresh() before labels
    // are read, and by a wait where a rating is being saved.
    void sessionByKeyboardAndButtons() {
        QFETCH(bool, keyboard);
        ReviewFixture f;
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Animals"), 4));
        auto screen = f.screen(item);
        QCOMPARE(textOf(screen.get(), "review.title"), QStringLiteral("Review Session"));
        // The deck line shows the category, not the topic "Animals".
        QCOMPARE(textOf(screen.get(), "review.deck"), QStringLiteral("Languages > Spanish"));
        QCOMPARE(textOf(screen.get(), "review.status"), QStringLiteral("Card 1 of 4"));
        // No card has a stored state yet, so all four count as due and as new at the same time.
        QCOMPARE(textOf(screen.get(), "review.due.value"), QStringLiteral("4"));
        QCOMPARE(textOf(screen.get(), "review.new.value"), QStringLiteral("4"));
        QVERIFY(!shown(screen.get(), "review.audioOn"));
        QVERIFY(!shown(screen.get(), "review.cardAudio"));
        QCOMPARE(textOf(screen.get(), "review.language"), QStringLiteral("Es -> En"));

        const QList<ReviewRating> ratings{ReviewRating::Again, ReviewRating::Hard, ReviewRating::Good, ReviewRating::Easy};
        QList<QPair<QString, ReviewRating>> rated;
        // The expected results use their own clock, set to the fixture's time, and their own
        // random source with the same numbers. Sharing f.random would use up numbers meant for the
        // application and change the states being checked.
        FakeClock expectedClock(f.clock.now());
        ScriptedRandom expectedRandom{{7, 11, 13, 17, 19, 23, 29, 31}};
        FsrsScheduler scheduler(expectedClock, expectedRandom);
        for (int i = 0; i < ratings.size(); ++i) {
            // A copy, because the screen moves on to another card when this one is rated and the
            // id is still needed then.
            const FlashcardDraft card = *screen->shownCard();
            // A rated card leaves the due list, so the position stays at 1 while the total falls:
            // 4, 3, 2, 1. This holds for Again too, as the fake clock does not move.
            QCOMPARE(textOf(screen.get(), "review.status"), QStringLiteral("Card 1 of %1").arg(4 - i));
            QCOMPARE(textOf(screen.get(), "review.hint"), QStringLiteral("Tap card for Answer"));
            QVERIFY(!shown(screen.get(), "review.ratingBar"));
            // Rating keys do nothing while the answer is hidden.
            QTest::keyClick(screen.get(), Qt::Key_1);
            screen->flushRefresh();
            QCOMPARE(screen->shownCard()->id, card.id);
            if (keyboard) {
                // Space reveals for i = 0 and 2, Return for 1 and 3, so one session covers both
                // keys.
                QTest::keyClick(screen.get(), i % 2 ? Qt::Key_Return : Qt::Key_Space);
            } else {
                QTest::mouseClick(screen->flashcard()->animator(), Qt::LeftButton);
            }
            screen->flushRefresh();
            QVERIFY(screen->answerShown());
            QVERIFY(screen->flashcard()->showBack());
            QCOMPARE(textOf(screen.get(), "review.hint"), QStringLiteral("Tap card to hide."));
            QVERIFY(shown(screen.get(), "review.ratingBar"));
            QCOMPARE(textOf(screen.get(), "review.ratingQuestion"), QStringLiteral("How well did you remember it?"));
            if (keyboard) {
                // The key is Key_1 plus the enum's value, so reordering ReviewRating would change
                // which key belongs to which rating here.
                QTest::keyClick(screen.get(), Qt::Key(Qt::Key_1 + int(ratings[i])));
            } else {
                auto* segment = screen->findChild<QAbstractButton*>(QStringLiteral("review.rate.") + toString(ratings[i]));
                QVERIFY(segment);
                QTest::mouseClick(segment, Qt::LeftButton);
            }
            // The rating is finished asynchronously; the hidden answer is the sign that the screen
            // has moved on.
            QTRY_VERIFY(!screen->answerShown());
            screen->flushRefresh();
            rated.append({card.id, ratings[i]});
        }
        // Each card was rated once, and its stored state is what the scheduler computes.
        for (const auto& [id, rating] : rated) {
            // Each card is scheduled as new (no earlier state) and in the order it was rated. The
            // order matters, because both schedulers take the scripted random numbers one after
            // another.
            const SrsCardState expected = scheduler.review(id, std::nullopt, rating);
            // The expected state is wrapped in an optional, so a card without a stored state fails
            // the comparison instead of being dereferenced.
            QCOMPARE(f.srs->stateFor(id), std::optional<SrsCardState>(expected));
        }
        // Stored in the file at once: a second store reads the same states.
        SrsStore reread(f.dir.filePath(QStringLiteral("srs_state.json")));
        waitTask(reread.load());
        QCOMPARE(reread.size(), 4);

        // Finished: nothing is due in the library any more.
        QCOMPARE(textOf(screen.get(), "review.status"), QStringLiteral("No active deck yet."));
        // The library has cards but none is due, which gives a different text from the empty
        // library in emptyLibrary().
        QCOMPARE(textOf(screen.get(), "review.emptyTitle"), QStringLiteral("You are all caught up"));
        QCOMPARE(textOf(screen.get(), "review.emptyBody"), QStringLiteral("Come back later when more cards are due."));
        QVERIFY(!shown(screen.get(), "review.deck"));
        QVERIFY(!shown(screen.get(), "review.bar"));
        QVERIFY(!shown(screen.get(), "review.cardPanel"));
        QVERIFY(shown(screen.get(), "review.back"));
        QVERIFY(!screen->session().sessionRunning());
    }

    // A deck from the catalogue is someone else's text: its category, the card's front and back
    // and their readings are shown as written, tags and entities included.
    void cardTextIsShownAsText() {
        ReviewFixture f;
        DeckDraft d = reviewDeck(QStringLiteral("<b>Loud</b> animals"), 1);
        d.category = QStringLiteral("Languages > <b>Spanish</b> &lt; x");
        const QString front = QStringLiteral("<b>el perro</b> &lt; el gato");
        const QString reading = QStringLiteral("<i>pe</i>rro");
        const QString back = QStringLiteral("the <u>dog</u>: \"<b>x</b> &amp; y\"");
        d.cards[0].question = front;
        d.cards[0].questionReading = reading;
        d.cards[0].answer = back;
        const DeckLibraryItem item = f.state->addGeneratedDeck(d);
        auto screen = f.screen(item);
        // QVERIFY2 inside the lambda returns from the lambda only, so the test has to ask for
        // itself whether the check failed. found.rich must be empty, and each expected text must
        // occur unchanged among the shown ones.
        const auto check = [&](const QStringList& expected) {
            const testsupport::MarkupLabels found = testsupport::markupLabels(screen.get());
            QVERIFY2(found.rich.isEmpty(), qPrintable(found.rich.join(QLatin1Char('|'))));
            const QString shown = found.shown.join(QLatin1Char('|'));
            for (const QString& text : expected) QVERIFY2(shown.contains(text), qPrintable(text + QStringLiteral(" not in ") + shown));
        };
        // The deck line shows the path in its normal form (each segment capitalised).
        check({CategoryPath::normalize(*d.category), front, reading});
        // Stops after a failed front check; going on would only add follow-up failures from the
        // back.
        if (QTest::currentTestFailed()) return;
        QTest::keyClick(screen.get(), Qt::Key_Space);
        screen->flushRefresh();
        QVERIFY(screen->answerShown());
        check({back});
    }

    // A rating whose file write fails stands: it is held in memory and written with the next
    // save (as the storage notice says), and the review moves on, so a second press cannot rate
    // the same card again.
    void ratingStandsAfterAFailedWrite() {
        ReviewFixture f;
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Animals"), 2));
        auto screen = f.screen(item);
        const FlashcardDraft card = *screen->shownCard();
        QTest::keyClick(screen.get(), Qt::Key_Space);
        screen->flushRefresh();
        QVERIFY(screen->answerShown());
        // Failing starts only now, after the deck was added and the answer revealed, so that the
        // first write to fail is the one caused by the rating.
        files::testing::failWritesAfter(0);
        // The switch is global, and a failed QVERIFY leaves the function early. The guard makes
        // sure that later tests can write again.
        auto writesAgain = qScopeGuard([] { files::testing::failWritesAfter(-1); });
        // The spy must exist before the key press, or a notice sent at once would be missed.
        QSignalSpy notices(f.state.get(), &AppState::storageProblemsAdded);
        QTest::keyClick(screen.get(), Qt::Key_3);
        QTRY_VERIFY(!notices.isEmpty());
        QTRY_VERIFY(!screen->answerShown());
        screen->flushRefresh();
        // The press that would have rated the card again finds the next card, its answer hidden.
        QTest::keyClick(screen.get(), Qt::Key_3);
        screen->flushRefresh();
        QVERIFY(screen->shownCard()->id != card.id);
        QCOMPARE(textOf(screen.get(), "review.status"), QStringLiteral("Card 1 of 1"));
        // One repetition shows that the rating is held in memory and that the second press did not
        // count for this card.
        QCOMPARE(f.srs->stateFor(card.id)->reps, 1);
        // The next save, of the next rating, writes it.
        files::testing::failWritesAfter(-1);
        const QString next = screen->shownCard()->id;
        QTest::keyClick(screen.get(), Qt::Key_Space);
        screen->flushRefresh();
        QTest::keyClick(screen.get(), Qt::Key_3);
        QTRY_VERIFY(f.srs->stateFor(next).has_value());
        // Writes out what is still pending before the file is read by a second store.
        f.state->flush();
        SrsStore reread(f.dir.filePath(QStringLiteral("srs_state.json")));
        waitTask(reread.load());
        // Two states from one successful save: the rating just made and the earlier one whose
        // write had failed.
        QCOMPARE(reread.size(), 2);
        QCOMPARE(reread.stateFor(card.id)->reps, 1);
    }

    void emptyLibrary() {
        ReviewFixture f;
        auto screen = f.screen(DeckLibraryItem{});
        QCOMPARE(textOf(screen.get(), "review.status"), QStringLiteral("No active deck yet."));
        QCOMPARE(textOf(screen.get(), "review.emptyTitle"), QStringLiteral("No cards to review yet"));
        QCOMPARE(textOf(screen.get(), "review.emptyBody"),
                 QStringLiteral("Generate a deck in the Studio or open a deck in your Library."));
        QVERIFY(!screen->session().sessionRunning());
    }

    // The rows sit on both sides of the switch: at 979 px the page is compact, at 980 px it is
    // wide.
    void compactInsetsAndCardHeight_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("compact");
        QTest::addRow("979 is compact") << 979 << true;
        QTest::addRow("980 is wide") << 980 << false;
        QTest::addRow("narrow window") << 420 << true;
    }
    void compactInsetsAndCardHeight() {
        QFETCH(int, width);
        QFETCH(bool, compact);
        ReviewFixture f;
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Animals"), 2));
        auto screen = f.screen(item, QSize(width, 900));
        QCOMPARE(screen->isCompact(), compact);
        QWidget* animator = screen->flashcard()->animator();
        // The content's width (the header's): the card is as wide, its shadow in the page's inset.
        const int available = screen->findChild<QWidget*>("review.header")->width();
        QTRY_COMPARE(animator->width(), available);
        // The height is 60 % of the width, kept between 220 and 380: a width of 400 gives 240, 900
        // would give 540 and is cut to 380, and 340 would give 204 and is raised to 220.
        QTRY_COMPARE(animator->height(), std::clamp(int(0.6 * available), 220, 380));
    }

    void answerAudio() {
        ReviewFixture f;
        f.settings.setPlaybackSpeed(1.2);
        DeckDraft d = reviewDeck(QStringLiteral("Sounds"), 2, true);
        // Only card 0 keeps its audio, so the file name checked below is known whichever card the
        // session shows first.
        d.cards[1].audioBytes.reset();
        const DeckLibraryItem item = f.state->addGeneratedDeck(d);
        auto screen = f.screen(item);
        // Show the card that has audio.
        while (!screen->shownCard()->audioBytes) {
            // A card without audio is rated to get past it. With two cards this happens once at
            // most.
            QTest::keyClick(screen.get(), Qt::Key_Space);
            screen->flushRefresh();
            QTest::keyClick(screen.get(), Qt::Key_4);
            QTRY_VERIFY(!screen->answerShown());
            screen->flushRefresh();
        }
        QVERIFY(shown(screen.get(), "review.audioOn"));
        QVERIFY(shown(screen.get(), "review.cardAudio"));
        screen->findChild<QPushButton*>("review.audioOn")->click();  // does nothing
        QVERIFY(f.player->played.isEmpty());
        auto* overlay = screen->findChild<QPushButton*>("review.cardAudio");
        overlay->click();
        QCOMPARE(f.player->played.size(), 1);
        QCOMPARE(f.player->rates, QList<double>{1.2});
        const QString file = QFileInfo(f.player->played[0]).fileName();
        // The id "Sounds/0 x" appears as "Sounds_0_x_": the slash and the space become
        // underscores, as a slash in the name would point into another folder.
        QVERIFY2(file.startsWith(QStringLiteral("vq_review_audio_Sounds_0_x_")), qPrintable(file));
        QVERIFY(QFileInfo::exists(f.player->played[0]));
        screen->flushRefresh();
        QCOMPARE(screen->playingCardId(), std::optional<QString>(screen->shownCard()->id));
        overlay->click();  // stops
        QVERIFY(!f.player->playing);
        QCOMPARE(f.player->played.size(), 1);
        overlay->click();  // the same file again
        QCOMPARE(f.player->played.size(), 2);
        // Playing again uses the file already written instead of making a second one, which the
        // single entry in audioFiles() confirms later.
        QCOMPARE(f.player->played[1], f.player->played[0]);

        // Auto-play on reveal does not restart the audio that plays; a rating stops it.
        f.settings.setAutoPlayAudioOnReveal(true);
        // The audio from the last click is still playing, so this reveal must leave the count at
        // 2.
        QTest::keyClick(screen.get(), Qt::Key_Space);
        QCOMPARE(f.player->played.size(), 2);
        screen->flushRefresh();
        QTest::keyClick(screen.get(), Qt::Key_3);
        QTRY_VERIFY(!f.player->playing);
        // The list is copied before the screen is destroyed, since it is needed afterwards to see
        // that the screen removed its file.
        const QStringList files = screen->audioFiles();
        QCOMPARE(files.size(), 1);
        screen.reset();
        QVERIFY(!QFileInfo::exists(files[0]));
    }

    void autoPlayOnReveal() {
        ReviewFixture f;
        f.settings.setAutoPlayAudioOnReveal(true);
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Auto"), 1, true));
        auto screen = f.screen(item);
        QTest::keyClick(screen.get(), Qt::Key_Space);
        QCOMPARE(f.player->played.size(), 1);
        screen->flushRefresh();
        // Hiding and revealing again while it plays does not restart it.
        QTest::keyClick(screen.get(), Qt::Key_Space);
        // The first press hides the answer and the second reveals it; the fake is still playing,
        // so the second reveal starts nothing.
        QTest::keyClick(screen.get(), Qt::Key_Space);
        QCOMPARE(f.player->played.size(), 1);
    }

    void audioFailureIsShown() {
        ReviewFixture f;
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Broken"), 1, true));
        auto screen = f.screen(item);
        // The signal comes from the player the screen obtained through the factory, so this also
        // shows that the screen listens before anything has been played.
        emit f.player->failed(QStringLiteral("Could not open the audio device"));
        QCOMPARE(SnackbarHost::of(screen.get())->currentMessage(), QStringLiteral("Audio playback failed: Could not open the audio device"));
    }

    // The application's own player on a machine without an audio output: pressing the card's
    // audio button says why nothing plays instead of staying silent.
    void withoutAnAudioOutputTheButtonSaysWhy() {
        ReviewFixture f;
        // Takes out the fixture's fake, so the screen gets the application's own player. This and
        // the output check must both be set before the screen is created.
        AudioPlayer::setFactory({});
        AudioPlayer::setOutputCheck([] { return false; });
        const auto restore = qScopeGuard([] { AudioPlayer::setOutputCheck({}); });
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Quiet"), 1, true));
        auto screen = f.screen(item);
        QTest::keyClick(screen.get(), Qt::Key_Space);
        screen->flushRefresh();
        screen->findChild<QPushButton*>("review.cardAudio")->click();
        QCOMPARE(SnackbarHost::of(screen.get())->currentMessage(), QStringLiteral("Audio playback failed: No audio output is available."));
        screen->flushRefresh();
        // A failed start must not leave the card marked as playing, or its button would act as a
        // stop button.
        QVERIFY(!screen->playingCardId());
    }

    // ---- opening from the application ---------------------------------------------------------

    void openedFromTheWindow() {
        ReviewFixture f;
        const DeckLibraryItem item = f.state->addGeneratedDeck(reviewDeck(QStringLiteral("Animals"), 3));
        AppContext context;
        context.appState = f.state.get();
        context.settings = &f.settings;
        QWidget window;
        // ReviewScreen::open() receives only a widget and the deck, so it has to find the state,
        // the settings and the navigator from that widget's surroundings. They must be in place
        // before the call.
        app_scopes::provide(&window, &context);
        auto* navigator = new Navigator(&window);
        auto* root = new QWidget;
        navigator->setRoot(root);
        window.resize(900, 800);
        navigator->resize(900, 800);
        window.show();
        ReviewScreen::open(root, item);
        // Depth 1 is the root page alone; the review is stacked on top of it.
        QCOMPARE(navigator->depth(), 2);
        auto* review = qobject_cast<ReviewScreen*>(navigator->currentPage());
        QVERIFY(review);
        review->flushRefresh();
        QCOMPARE(textOf(review, "review.status"), QStringLiteral("Card 1 of 3"));
        QVERIFY(review->session().sessionRunning());
        // End closes the page.
        review->findChild<QPushButton*>("review.end")->click();
        // The closed page may be gone from here on, so review is not used again until it is set to
        // the newly opened page.
        QCOMPARE(navigator->depth(), 1);

        // Escape leaves, also when nothing is due.
        for (const FlashcardDraft& card : item.draft->cards) waitTask(f.state->recordReview(item, card, ReviewRating::Easy));
        // The three cards were rated Easy through AppState, without the page. The new page
        // therefore opens with nothing due and has to take Escape in its finished state.
        ReviewScreen::open(root, item);
        review = qobject_cast<ReviewScreen*>(navigator->currentPage());
        review->flushRefresh();
        QCOMPARE(textOf(review, "review.emptyTitle"), QStringLiteral("You are all caught up"));
        QTest::keyClick(review, Qt::Key_Escape);
        QCOMPARE(navigator->depth(), 1);
    }

    // Saves the review page (front, back, finished), compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder, and otherwise checks them against the committed ones.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder the test ends here and passes.
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            const QSize size = shot.size(QSize(420, 860), QSize(1280, 820));
            // A fresh fixture for each variant, because the previous one has rated all its cards
            // and would open on the finished page.
            ReviewFixture f;
            DeckDraft d = reviewDeck(QStringLiteral("Everyday German"), 3, true);
            d.language = QStringLiteral("German");
            d.category = QStringLiteral("Languages > German > Greetings and everyday phrases");
            for (FlashcardDraft& card : d.cards) {
                // The cards share the same text and picture, so the saved image does not depend on
                // which card comes first.
                card.question = QStringLiteral("Guten Morgen, wie geht es Ihnen?");
                card.questionRuby = {{"Guten", "ˈɡuːtn̩"}, {"Morgen,", "ˈmɔʁɡn̩"}, {"wie", "viː"},
                                     {"geht", "ɡeːt"}, {"es", "ɛs"}, {"Ihnen?", "ˈiːnən"}};
                card.answer = QStringLiteral("Good morning, how are you?");
                card.imageBytes = reviewPng(320, 200);
            }
            const DeckLibraryItem item = f.state->addGeneratedDeck(d);
            auto screen = f.screen(item, size);
            // Lets the event loop settle the layout before the picture is taken.
            QTest::qWait(20);
            screen->flushRefresh();
            QVERIFY(shot.save(*screen, QStringLiteral("review_front")));
            QTest::keyClick(screen.get(), Qt::Key_Space);
            screen->flushRefresh();
            QTest::qWait(20);
            QVERIFY(shot.save(*screen, QStringLiteral("review_back")));
            for (int i = 0; i < 3; ++i) {
                // In the first round the answer is still showing from the picture before; pressing
                // Space again would hide it and the rating key would do nothing.
                if (!screen->answerShown()) QTest::keyClick(screen.get(), Qt::Key_Space);
                screen->flushRefresh();
                QTest::keyClick(screen.get(), Qt::Key_4);
                // After the last rating there may be no card left, so that also counts as having
                // moved on.
                QTRY_VERIFY(!screen->answerShown() || !screen->shownCard());
                screen->flushRefresh();
            }
            QTest::qWait(20);
            QVERIFY(shot.save(*screen, QStringLiteral("review_finished")));
        });
    }
};

// Supplies main() for the test program. The class with Q_OBJECT is declared in a .cpp, so its moc
// code has to be included after it; without that its meta-object would be undefined at link time.
TIVORN_TEST_MAIN(TestReview)
#include "test_review.moc"
