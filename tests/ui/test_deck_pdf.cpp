// The PDF document builder: page counts of both layouts, file names, the cover and heading texts
// as a reader extracts them, pictures that do not decode, fonts embedded, and pages rendered with
// QtPdf on which no ink reaches the page margins (long answers continue on the next page instead
// of running off the edge). Set TIVORN_PDF_PAGES_DIR to keep the rendered pages as PNG.

#include "platform/json.h"
#include "services/deck_pdf_builder.h"
#include "wait_task.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include "test_main.h"

using testsupport::waitTask;

namespace {

QByteArray deckPdfPng(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, color);
    gradient.setColorAt(1, color.darker(180));
    p.fillRect(image.rect(), gradient);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString longAnswer() {
    QStringList words;
    for (int i = 0; i < 200; ++i) words << QStringLiteral("word%1").arg(i);
    return words.join(QLatin1Char(' '));
}

// The process's peak resident memory in bytes since the last reset; `reset` starts a new peak.
qint64 deckPdfPeakResident(bool reset) {
    if (reset) {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly)) clear.write("5");
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

DeckDraft deckPdfDeck(int count, const QString& topic = QStringLiteral("Russian greetings")) {
    DeckDraft d{.topic = topic,
                .difficulty = QStringLiteral("Beginner"),
                .focus = QStringLiteral("Everyday phrases"),
                .imageStyle = QStringLiteral("   "),
                .language = QStringLiteral("Russian"),
                .answerLanguage = QStringLiteral("English"),
                .generatedAt = Timestamp::fromMicros(1'700'000'000'000'000, true)};
    for (int i = 0; i < count; ++i) {
        d.cards << FlashcardDraft{.id = QStringLiteral("c%1").arg(i),
                                  .question = QStringLiteral("Question %1").arg(i + 1),
                                  .answer = QStringLiteral("Answer %1").arg(i + 1)};
    }
    return d;
}

// Pictures, ruby readings and one answer far longer than a page.
DeckDraft richDeck() {
    DeckDraft d = deckPdfDeck(0, QStringLiteral("Привет: greetings & more!"));
    d.cards << FlashcardDraft{.id = QStringLiteral("r1"),
                              .question = QStringLiteral("Привет"),
                              .questionRuby = {RubySegment{QStringLiteral("При"), QStringLiteral("pri")},
                                               RubySegment{QStringLiteral("вет"), QStringLiteral("vet")}},
                              .answer = QStringLiteral("Hello"),
                              .imageBytes = deckPdfPng(1200, 800, QColor(40, 140, 160))};
    d.cards << FlashcardDraft{.id = QStringLiteral("r2"),
                              .question = QStringLiteral("Спасибо"),
                              .questionReading = QStringLiteral("spasibo"),
                              .answer = QStringLiteral("Thank you"),
                              .imageBytes = deckPdfPng(300, 900, QColor(200, 90, 60))};
    d.cards << FlashcardDraft{.id = QStringLiteral("r3"),
                              .question = QStringLiteral("A question whose answer is long"),
                              .answer = longAnswer(),
                              .imageBytes = deckPdfPng(640, 640, QColor(90, 160, 70))};
    d.cards << FlashcardDraft{.id = QStringLiteral("r4"), .question = QStringLiteral("  "), .answer = QStringLiteral("Only a picture"),
                              .imageBytes = deckPdfPng(500, 400, QColor(120, 90, 200))};
    return d;
}

struct Rendered {
    int pages = 0;
    QStringList texts;
    QList<QImage> images;
};

Rendered render(const QByteArray& bytes, const QString& keepAs = {}) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deck.pdf"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    QPdfDocument document;
    Rendered out;
    if (document.load(path) != QPdfDocument::Error::None) return out;
    out.pages = document.pageCount();
    const QString keepDir = qEnvironmentVariable("TIVORN_PDF_PAGES_DIR");
    for (int i = 0; i < out.pages; ++i) {
        out.texts << document.getAllText(i).text();
        const QSizeF points = document.pagePointSize(i);
        out.images << document.render(i, points.toSize());
        if (!keepDir.isEmpty() && !keepAs.isEmpty()) {
            const QImage big = document.render(i, (points * 2).toSize());
            QImage paper(big.size(), QImage::Format_RGB32);
            paper.fill(Qt::white);
            QPainter(&paper).drawImage(0, 0, big);
            paper.save(QDir(keepDir).filePath(QStringLiteral("%1_page%2.png").arg(keepAs).arg(i + 1)));
        }
    }
    return out;
}

// The first non-white pixel within `band` points of any page edge, or none.
std::optional<QPoint> inkNearEdge(const QImage& page, int band) {
    // Pages render onto a transparent background: put them on paper first.
    QImage image(page.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).drawImage(0, 0, page);
    for (int y = 0; y < image.height(); ++y) {
        const bool rowInBand = y < band || y >= image.height() - band;
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (!rowInBand && x >= band && x < image.width() - band) continue;
            if (qGray(line[x]) < 245) return QPoint(x, y);
        }
    }
    return std::nullopt;
}

struct PageCase {
    const char* why;
    DeckDraft draft;
    DeckPdfOptions options;
    int pages;
};

struct NameCase {
    const char* why;
    QString topic;
    int cards;
    bool mirrored;
    QString fileName;
};

}  // namespace

Q_DECLARE_METATYPE(PageCase)
Q_DECLARE_METATYPE(NameCase)

class TestDeckPdf final : public QObject {
    Q_OBJECT

private slots:
    void pageCounts_data() {
        QTest::addColumn<PageCase>("c");
        const auto grid = [](int rows, int columns, DeckPdfCardContent content = DeckPdfCardContent::Full) {
            return DeckPdfOptions{DeckPdfLayoutMode::Grid, rows, columns, content};
        };
        const DeckPdfOptions single{};
        for (const PageCase& c : {
                 PageCase{"five cards, one per page, after the cover", deckPdfDeck(5), single, 6},
                 PageCase{"five cards in a 2 x 2 grid: two full pages and one with a single card", deckPdfDeck(5), grid(2, 2), 3},
                 PageCase{"zero rows and columns give a 1 x 1 grid", deckPdfDeck(5), grid(0, 0), 6},
                 PageCase{"terms only in a 5 x 5 grid", deckPdfDeck(26, QStringLiteral("Terms")), grid(5, 5, DeckPdfCardContent::TermsOnly), 3},
                 PageCase{"a deck without cards is its cover", deckPdfDeck(0), single, 1},
                 PageCase{"an answer longer than a page continues on the next pages", richDeck(), single, 1 + 4 + 2},
             }) {
            QTest::addRow("%s", c.why) << c;
        }
    }
    void pageCounts() {
        QFETCH(PageCase, c);
        const DeckPdfDocument document = waitTask(DeckPdfBuilder().build(c.draft, c.options));
        QCOMPARE(render(document.bytes).pages, c.pages);
    }

    // A deck is laid out a slice at a time with the event loop running between slices and its
    // pages written as glyphs by a thread of their own, into the document the one-call build
    // writes with laid-out text (apart from its creation time): no page lost or repeated where a
    // slice ends or the writer falls behind, every glyph where it was, in the face it was.
    void slicedBuildWritesTheSameDocument_data() {
        QTest::addColumn<DeckDraft>("draft");
        QTest::addColumn<DeckPdfOptions>("options");
        QTest::addColumn<bool>("large");
        QTest::addRow("1,500 cards, one per page") << deckPdfDeck(1500) << DeckPdfOptions{} << true;
        QTest::addRow("1,500 cards in a 3 x 3 grid")
            << deckPdfDeck(1500) << DeckPdfOptions{DeckPdfLayoutMode::Grid, 3, 3, DeckPdfCardContent::Full} << true;
        QTest::addRow("pictures and an answer over several pages") << richDeck() << DeckPdfOptions{} << false;
        // Scripts the packaged face lacks come from fallback faces; Hebrew and Arabic run right to
        // left, within and beside left-to-right text.
        DeckDraft scripts = deckPdfDeck(0, QStringLiteral("Scripts"));
        scripts.cards << FlashcardDraft{.id = QStringLiteral("s1"), .question = QStringLiteral("שלום مرحبا עולם"),
                                        .answer = QStringLiteral("Hello مرحبا بالعالم world")}
                      << FlashcardDraft{.id = QStringLiteral("s2"), .question = QStringLiteral("नमस्ते दुनिया"), .answer = QStringLiteral("Привет, мир ✓")};
        QTest::addRow("fallback faces, right to left")
            << scripts << DeckPdfOptions{DeckPdfLayoutMode::Grid, 2, 2, DeckPdfCardContent::TermsOnly} << false;
    }
    void slicedBuildWritesTheSameDocument() {
        QFETCH(DeckDraft, draft);
        QFETCH(DeckPdfOptions, options);
        QFETCH(bool, large);
        int turns = 0;
        QTimer loop;
        connect(&loop, &QTimer::timeout, this, [&] { ++turns; });
        loop.start(0);
        const DeckPdfDocument sliced = waitTask(DeckPdfBuilder().build(draft, options));
        loop.stop();
        const DeckPdfDocument whole = DeckPdfBuilder().buildNow(draft, options);
        static const QRegularExpression stamp(QStringLiteral("\\(D:[0-9Z+'-]*\\)"));
        QCOMPARE(QString::fromLatin1(sliced.bytes).replace(stamp, QString()), QString::fromLatin1(whole.bytes).replace(stamp, QString()));
        QCOMPARE(sliced.fileName, whole.fileName);
        if (large) QVERIFY2(turns >= 5, qPrintable(QStringLiteral("the event loop turned %1 times").arg(turns)));
    }

    // A build no longer wanted stops at its next slice with the builder's message, its writer
    // thread gone with it.
    void buildNoLongerWantedStopsWithItsWriter() {
        const auto threads = [] { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
        const qsizetype before = threads();
        int asked = 0;
        try {
            waitTask(DeckPdfBuilder().build(deckPdfDeck(3000), {}, [&] { return ++asked < 3; }));
            QFAIL("the build finished");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString::fromLatin1(DeckPdfBuilder::kNoLongerWanted));
        }
        QCOMPARE(asked, 3);
        QTRY_VERIFY(threads() <= before);
    }

    // At 100,000 pages the layout runs ahead of the writer: the pages handed over and not yet
    // painted stay within the writer's bound, so the build's memory peaks near what the document
    // itself takes (kept as it is written, then handed back), not at every page's recording.
    void theWritersBacklogStaysWithinItsBound() {
        const DeckDraft draft = deckPdfDeck(100'000);
        const qint64 before = deckPdfPeakResident(true);
        const DeckPdfDocument document = waitTask(DeckPdfBuilder().build(draft, {}));
        const qint64 grown = deckPdfPeakResident(false) - before;
        QVERIFY(document.bytes.startsWith("%PDF"));
        const qint64 allowed = 2 * qint64(document.bytes.size()) + 32 * 1024 * 1024;
        QVERIFY2(grown < allowed, qPrintable(QStringLiteral("the build's peak grew by %1 MB for a document of %2 MB")
                                                 .arg(grown >> 20).arg(qint64(document.bytes.size()) >> 20)));
    }

    void fileNames_data() {
        QTest::addColumn<NameCase>("c");
        for (const NameCase& c : {
                 NameCase{"punctuation runs become one underscore", QStringLiteral("Spanish: Food & Drink!"), 12, false,
                          QStringLiteral("Spanish_Food_Drink_-12cards.pdf")},
                 NameCase{"a topic only in non-Latin letters", QStringLiteral("Привет мир"), 12, false, QStringLiteral("_-12cards.pdf")},
                 NameCase{"a mirrored deck counts each card once", QStringLiteral("Pairs"), 10, true, QStringLiteral("Pairs-5cards.pdf")},
                 NameCase{"an empty name becomes deck", QString(), 3, false, QStringLiteral("deck-3cards.pdf")},
             }) {
            QTest::addRow("%s", c.why) << c;
        }
    }
    void fileNames() {
        QFETCH(NameCase, c);
        DeckDraft d = deckPdfDeck(c.cards, c.topic);
        if (c.mirrored) d.generationSettings = DeckGenerationSettings{.mirrorCards = true};
        QCOMPARE(DeckPdfBuilder::defaultFileName(d), c.fileName);
    }

    void coverAndHeadingsReadAsText() {
        DeckDraft d = deckPdfDeck(10, QStringLiteral("Pairs"));
        d.generationSettings = DeckGenerationSettings{.mirrorCards = true};
        const DeckPdfDocument document = DeckPdfBuilder().buildNow(d, {});
        QCOMPARE(document.fileName, QStringLiteral("Pairs-5cards.pdf"));
        const Rendered r = render(document.bytes);
        QCOMPARE(r.pages, 11);
        const QString cover = r.texts.value(0);
        for (const QString& line : {QStringLiteral("Difficulty: Beginner"), QStringLiteral("Language: Russian"), QStringLiteral("Cards: 5"),
                                    QStringLiteral("Focus: Everyday phrases"),
                                    QStringLiteral("Generated: ") + DeckPdfBuilder::formatDate(d.generatedAt)}) {
            QVERIFY2(cover.contains(line), qPrintable(line + QStringLiteral(" missing in: ") + cover));
        }
        QVERIFY2(!cover.contains(QStringLiteral("Image style")), "a blank image style is left out");
        QVERIFY(r.texts.value(1).contains(QStringLiteral("Card 1 of 10")));
        QVERIFY(r.texts.value(10).contains(QStringLiteral("Card 10 of 10")));
        QVERIFY(r.texts.value(10).contains(QStringLiteral("Answer 10")));
        // Both faces are packaged and embedded, not left to the reader's fonts.
        QVERIFY(DeckPdfBuilder::loadThemeData().packaged);
        QVERIFY(document.bytes.contains("NotoSans-Bold"));
        QVERIFY(document.bytes.contains("NotoSans-Regular") || document.bytes.contains("NotoSans"));
        QVERIFY(document.bytes.contains("FontFile2"));
    }

    void richDeckKeepsEveryWordInsideTheMargins() {
        const DeckDraft d = richDeck();
        for (const DeckPdfOptions& options : {DeckPdfOptions{}, DeckPdfOptions{DeckPdfLayoutMode::Grid, 2, 2, DeckPdfCardContent::Full},
                                              DeckPdfOptions{DeckPdfLayoutMode::Grid, 5, 5, DeckPdfCardContent::Full}}) {
            const QString name = QStringLiteral("rich_%1_%2x%3").arg(toString(options.layoutMode)).arg(options.rows).arg(options.columns);
            const Rendered r = render(DeckPdfBuilder().buildNow(d, options).bytes, name);
            QVERIFY2(r.pages > 1, qPrintable(name));
            for (int i = 0; i < r.pages; ++i) {
                // Nothing is drawn in the outer 2 cm: text that ran past the content area would be.
                const auto ink = inkNearEdge(r.images[i], 50);
                QVERIFY2(!ink, qPrintable(QStringLiteral("%1 page %2: ink at %3,%4").arg(name).arg(i + 1).arg(ink->x()).arg(ink->y())));
            }
            if (options.layoutMode == DeckPdfLayoutMode::Single) {
                const QString all = r.texts.join(QLatin1Char(' '));
                QVERIFY(all.contains(QStringLiteral("Привет (privet)")));
                QVERIFY(all.contains(QStringLiteral("Спасибо (spasibo)")));
                QVERIFY2(all.contains(QStringLiteral("word199")), "the end of the long answer is on a later page");
                QCOMPARE(r.texts.value(3).contains(QStringLiteral("Card 3 of 4")), true);
                QCOMPARE(r.texts.value(4).contains(QStringLiteral("Card 3 of 4")), true);
                // The picture of a card has ink in the middle of its page.
                QVERIFY(qAlpha(r.images[1].pixel(r.images[1].width() / 2, r.images[1].height() / 2)) > 0);
            } else {
                // Compact cards stop after three lines.
                QVERIFY(!r.texts.join(QLatin1Char(' ')).contains(QStringLiteral("word199")));
            }
        }
    }

    // A blank answer keeps the gap after the question (and after the picture): the column is
    // centred on the card page as a whole, so a question over a blank answer stands half a gap
    // (6 pt) higher than the same words as a lone answer; a picture likewise.
    void blankAnswerKeepsTheGapsBeforeIt() {
        DeckDraft d = deckPdfDeck(3);
        d.cards[0].question = QStringLiteral("HAH");
        d.cards[0].answer = QStringLiteral("  ");
        d.cards[1].question = QStringLiteral("  ");
        d.cards[1].answer = QStringLiteral("HAH");
        const QByteArray picture = deckPdfPng(400, 400, QColor(40, 40, 40));
        d.cards[2] = FlashcardDraft{.id = QStringLiteral("p1"), .question = QStringLiteral(" "), .answer = QStringLiteral(" "), .imageBytes = picture};
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("gaps.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(DeckPdfBuilder().buildNow(d, DeckPdfOptions{}).bytes);
        file.close();
        QPdfDocument document;
        QCOMPARE(document.load(path), QPdfDocument::Error::None);
        const auto centreOf = [&document](int page) {
            const QString text = document.getAllText(page).text();
            const qsizetype at = text.indexOf(QStringLiteral("HAH"));
            return at < 0 ? -1.0 : document.getSelectionAtIndex(page, int(at), 3).boundingRectangle().center().y();
        };
        const double question = centreOf(1), answer = centreOf(2);
        QVERIFY(question > 0 && answer > 0);
        QVERIFY2(std::abs(answer - question - 6) <= 1.5, qPrintable(QStringLiteral("question at %1, answer at %2").arg(question).arg(answer)));
        // A picture over a blank answer: the 240 pt box and its 12 pt gap are centred together,
        // the picture drawn 6 pt inside the box, so it starts 126 - 6 pt above the centre where
        // the lone answer stood.
        const QImage page = document.render(3, document.pagePointSize(3).toSize());
        int top = -1;
        for (int y = 0; y < page.height() && top < 0; ++y) {
            const QRgb pixel = page.pixel(page.width() / 2, y);
            if (qAlpha(pixel) > 200 && qGray(pixel) < 100) top = y;
        }
        QVERIFY(top > 0);
        QVERIFY2(std::abs(answer - top - 120) <= 2, qPrintable(QStringLiteral("picture from %1, centre %2").arg(top).arg(answer)));
    }

    // Each card of a grid lies in its own cell: slot s in row s / columns and column s % columns,
    // rows from the top, columns from the left, one page after another.
    void gridPlacesEachCardInItsCell_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addRow("3 rows, 2 columns") << 3 << 2;
        QTest::addRow("4 rows, 1 column") << 4 << 1;
        QTest::addRow("2 rows, 3 columns") << 2 << 3;
        QTest::addRow("1 row, 3 columns") << 1 << 3;
        QTest::addRow("2 rows, 2 columns") << 2 << 2;
    }
    void gridPlacesEachCardInItsCell() {
        QFETCH(int, rows);
        QFETCH(int, columns);
        const int perPage = rows * columns;
        // A page and a half; single digits, so no card's text holds another's.
        const int count = std::min(9, perPage + (perPage + 1) / 2);
        const DeckPdfOptions options{DeckPdfLayoutMode::Grid, rows, columns, DeckPdfCardContent::TermsOnly};
        // Short questions, one line even in a narrow cell.
        DeckDraft d = deckPdfDeck(count);
        for (int i = 0; i < count; ++i) d.cards[i].question = QStringLiteral("Q%1").arg(i + 1);
        const QByteArray bytes = DeckPdfBuilder().buildNow(d, options).bytes;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("grid.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        QPdfDocument document;
        QCOMPARE(document.load(path), QPdfDocument::Error::None);
        QCOMPARE(document.pageCount(), 1 + (count + perPage - 1) / perPage);

        // The cells as the page lays them out: the content area inside the margins, less 24 pt.
        const double margin = DeckPdfCanvas::kMargin + 24;
        const double cellWidth = (DeckPdfCanvas::kPageWidth - 2 * margin) / columns;
        const double cellHeight = (DeckPdfCanvas::kPageHeight - 2 * margin) / rows;
        for (int i = 0; i < count; ++i) {
            const int page = 1 + i / perPage;
            const int slot = i % perPage;
            const QString question = QStringLiteral("Q%1").arg(i + 1);
            // The reader may break a short line after every glyph (it does so on some grids), so the
            // question is looked for with line breaks left out, and found where its glyphs are.
            const QString text = document.getAllText(page).text();
            QString joined;
            QList<qsizetype> from;
            for (qsizetype c = 0; c < text.size(); ++c) {
                if (text[c] == QLatin1Char('\r') || text[c] == QLatin1Char('\n')) continue;
                joined.append(text[c]);
                from.append(c);
            }
            const qsizetype at = joined.indexOf(question);
            QVERIFY2(at >= 0, qPrintable(question + QStringLiteral(" not on page %1").arg(page + 1)));
            const qsizetype first = from[at], last = from[at + question.size() - 1];
            const QPointF centre = document.getSelectionAtIndex(page, int(first), int(last - first + 1)).boundingRectangle().center();
            const QRectF cell(margin + (slot % columns) * cellWidth, margin + (slot / columns) * cellHeight, cellWidth, cellHeight);
            QVERIFY2(cell.contains(centre), qPrintable(QStringLiteral("%1 at %2,%3, outside its cell %4,%5 %6x%7")
                                                           .arg(question)
                                                           .arg(centre.x())
                                                           .arg(centre.y())
                                                           .arg(cell.x())
                                                           .arg(cell.y())
                                                           .arg(cell.width())
                                                           .arg(cell.height())));
        }
    }

    // The failure names the card as both layouts number them, from 1.
    void pictureThatDoesNotDecodeFailsTheExport_data() {
        QTest::addColumn<int>("layout");  // 0: simple; otherwise the grid's rows and columns
        QTest::addColumn<int>("card");    // index of the card whose picture does not decode
        QTest::addRow("simple") << 0 << 1;
        QTest::addRow("grid, first page") << 2 << 1;
        QTest::addRow("grid, second page") << 2 << 5;
    }
    void pictureThatDoesNotDecodeFailsTheExport() {
        QFETCH(int, layout);
        QFETCH(int, card);
        DeckDraft d = deckPdfDeck(8);
        d.cards[card].imageBytes = QByteArray("not a picture");
        const DeckPdfOptions options =
            layout == 0 ? DeckPdfOptions{} : DeckPdfOptions{DeckPdfLayoutMode::Grid, layout, layout, DeckPdfCardContent::Full};
        try {
            waitTask(DeckPdfBuilder().build(d, options));
            QFAIL("the build succeeded");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("The picture of card %1 cannot be read.").arg(card + 1));
        }
    }

    // Exports the first deck of a library file (TIVORN_DEMO_LIBRARY; without one, the rich deck
    // above) in both layouts and keeps the pages in TIVORN_PDF_PAGES_DIR, for people to look at;
    // the run checks only that it worked.
    void demoDeckExport() {
        const QString path = qEnvironmentVariable("TIVORN_DEMO_LIBRARY");
        std::optional<DeckDraft> d;
        if (path.isEmpty()) {
            d = richDeck();
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const Json library = json::parse(QString::fromUtf8(file.readAll()));
            d = DeckDraft::fromJson(library.at("decks").at(0).at("draft"));
        }
        QVERIFY(d.has_value());
        for (const DeckPdfOptions& options : {DeckPdfOptions{}, DeckPdfOptions{DeckPdfLayoutMode::Grid, 2, 2, DeckPdfCardContent::Full},
                                              DeckPdfOptions{DeckPdfLayoutMode::Grid, 3, 2, DeckPdfCardContent::TermsOnly}}) {
            const DeckPdfDocument document = waitTask(DeckPdfBuilder().build(*d, options));
            const QString name = QStringLiteral("demo_%1_%2").arg(toString(options.layoutMode), toString(options.cardContent));
            const Rendered r = render(document.bytes, name);
            QVERIFY(r.pages > 1);
            qInfo("%s: %s, %d pages", qPrintable(name), qPrintable(document.fileName), r.pages);
        }
    }
};

TIVORN_TEST_MAIN(TestDeckPdf)
#include "test_deck_pdf.moc"
