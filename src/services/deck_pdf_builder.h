#pragma once
// Turns a deck into a printable A4 PDF: a cover page, then either one card per page or a grid of
// cards per page, each card in full (question, picture, answer) or as its two terms only.
//
// The same layout code paints the pages straight onto a DeckPdfCanvas (a QPdfWriter with NotoSans
// embedded, or plain images for comparisons) or records them for a writer thread. One unit is one
// point; the painter's origin is the top-left corner of the page inside its 2 cm margins.
//
// A card whose text does not fit on its page continues on the next page under the same heading,
// so no text is lost at a page edge; a picture that does not decode fails the whole document.

#include "models/deck_draft.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QPainter;

enum class DeckPdfLayoutMode { Single, Grid };
enum class DeckPdfCardContent { Full, TermsOnly };

QString toString(DeckPdfLayoutMode value);
QString toString(DeckPdfCardContent value);

struct DeckPdfOptions {
    DeckPdfLayoutMode layoutMode = DeckPdfLayoutMode::Single;
    int rows = 2;
    int columns = 2;
    DeckPdfCardContent cardContent = DeckPdfCardContent::Full;

    friend bool operator==(const DeckPdfOptions&, const DeckPdfOptions&) = default;
};

struct DeckPdfDocument {
    QByteArray bytes;
    QString fileName;
};

// The document's colours.
struct DeckPdfTheme {
    QColor textColor{0, 0, 0};
    QColor mutedColor{117, 117, 117};
    QColor frameColor{224, 224, 224};
};

// The typefaces: NotoSans from the packaged assets, or the writer's built-in face when either file
// cannot be loaded.
struct DeckPdfFonts {
    QString regularFamily;
    QString boldFamily;
    bool packaged = false;
    static constexpr int kDefaultSize = 12;
};

// Where pages are painted. The first nextPage() starts the first page.
class DeckPdfCanvas {
public:
    // A4 in points and its margins of 2 cm.
    static constexpr double kPageWidth = 595.2756;
    static constexpr double kPageHeight = 841.8898;
    static constexpr double kMargin = 56.6929;
    static QSizeF contentSize() { return {kPageWidth - 2 * kMargin, kPageHeight - 2 * kMargin}; }

    virtual ~DeckPdfCanvas() = default;
    virtual QPainter& nextPage() = 0;
};

class DeckPdfBuilder {
public:
    // Lays the pages out on the calling (GUI) thread in slices of about `kSliceMs` of work, with a
    // turn of the event loop before each, while a thread of its own writes them into the PDF and
    // finishes the document, so the window answers while a large deck is written. Fails with a
    // one-line message when a picture cannot be read or the writer fails. When `wanted` is given
    // and answers false before a slice, the build stops there, its writer thread ended, and fails
    // with kNoLongerWanted.
    static constexpr int kSliceMs = 12;
    static constexpr const char* kNoLongerWanted = "The document is no longer wanted.";
    QCoro::Task<DeckPdfDocument> build(DeckDraft draft, DeckPdfOptions options, std::function<bool()> wanted = {}) const;
    // The document's first pages alone, as build() makes them: the cover and the cards (or pages
    // of cards) of the first `steps` - 1 steps, each page as it is in the whole document.
    QCoro::Task<DeckPdfDocument> buildOpening(DeckDraft draft, DeckPdfOptions options, qsizetype steps,
                                              std::function<bool()> wanted = {}) const;
    // The steps the document is drawn in: the cover, then one per card (one per page of cards in
    // the grid). Each step is one page, or more for a card too long for one: the document has at
    // least this many pages.
    static qsizetype stepCount(const DeckDraft& draft, const DeckPdfOptions& options);
    // The same document, all on the calling thread.
    DeckPdfDocument buildNow(const DeckDraft& draft, const DeckPdfOptions& options) const;
    // Paints the document's pages on any canvas.
    void paint(const DeckDraft& draft, const DeckPdfOptions& options, DeckPdfCanvas& canvas) const;

    // Loaded once per process; later calls answer the same fonts. Needs a QGuiApplication.
    static DeckPdfFonts loadThemeData();
    static QString defaultFileName(const DeckDraft& draft);
    // Runs of characters other than letters A-Z/a-z, digits, "_" and "-" become one "_".
    static QString sanitizeFileName(const QString& text);
    // yyyy-MM-dd in local time.
    static QString formatDate(const Timestamp& time);

    const DeckPdfTheme& theme() const { return m_theme; }

private:
    QCoro::Task<DeckPdfDocument> buildSteps(DeckDraft draft, DeckPdfOptions options, qsizetype steps, std::function<bool()> wanted) const;

    DeckPdfTheme m_theme;
};
