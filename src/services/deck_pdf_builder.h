#pragma once
// Turns a deck into a printable A4 PDF: a cover page, then either one card per page or a grid of
// cards per page, each card in full (question, picture, answer) or as its two terms only.
//
// Pages are painted with QPainter on a DeckPdfCanvas, so the same layout code writes the PDF
// (through QPdfWriter, NotoSans embedded) and, for comparisons, plain images. One unit is one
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

// The two page arrangements; both start with the cover. A document is painted in steps (the cover,
// then one card or one page of cards each), so it can be made a few steps at a time.
class DeckPdfLayout {
public:
    virtual ~DeckPdfLayout() = default;
    virtual qsizetype stepCount(const DeckDraft& draft) const = 0;
    // Paints step `step` (0 is the cover) on the canvas's next pages; steps are painted in order.
    virtual void paintStep(qsizetype step, const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                           const DeckPdfFonts& fonts, DeckPdfCanvas& canvas) const = 0;
    // Every step.
    void buildDocument(const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                       const DeckPdfFonts& fonts, DeckPdfCanvas& canvas) const;
};

class SimpleDeckPdfLayout final : public DeckPdfLayout {
public:
    qsizetype stepCount(const DeckDraft& draft) const override;
    void paintStep(qsizetype step, const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                   const DeckPdfFonts& fonts, DeckPdfCanvas& canvas) const override;
};

class GridDeckPdfLayout final : public DeckPdfLayout {
public:
    GridDeckPdfLayout(int rows, int columns) : m_rows(rows), m_columns(columns) {}
    qsizetype stepCount(const DeckDraft& draft) const override;
    void paintStep(qsizetype step, const DeckDraft& draft, const DeckPdfOptions& options, const DeckPdfTheme& theme,
                   const DeckPdfFonts& fonts, DeckPdfCanvas& canvas) const override;

private:
    qsizetype perPage() const;

    int m_rows;
    int m_columns;
};

class DeckPdfBuilder {
public:
    // Builds on the calling (GUI) thread in slices of about `kSliceMs` of work, with a turn of the
    // event loop before each, so the window answers while a large deck is written. Fails with a
    // one-line message when a picture cannot be read or the writer fails. When `wanted` is given
    // and answers false before a slice, the build stops there and fails with kNoLongerWanted.
    static constexpr int kSliceMs = 12;
    static constexpr const char* kNoLongerWanted = "The document is no longer wanted.";
    QCoro::Task<DeckPdfDocument> build(DeckDraft draft, DeckPdfOptions options, std::function<bool()> wanted = {}) const;
    // The same on the calling thread.
    DeckPdfDocument buildNow(const DeckDraft& draft, const DeckPdfOptions& options) const;
    // Paints the document's pages on any canvas.
    void paint(const DeckDraft& draft, const DeckPdfOptions& options, DeckPdfCanvas& canvas) const;

    // Loaded once per process; later calls answer the same fonts. Needs a QGuiApplication.
    static DeckPdfFonts loadThemeData();
    static std::unique_ptr<DeckPdfLayout> resolveLayout(const DeckPdfOptions& options);
    static QString defaultFileName(const DeckDraft& draft);
    // Runs of characters other than letters A-Z/a-z, digits, "_" and "-" become one "_".
    static QString sanitizeFileName(const QString& text);
    // yyyy-MM-dd in local time.
    static QString formatDate(const Timestamp& time);

    const DeckPdfTheme& theme() const { return m_theme; }

private:
    DeckPdfTheme m_theme;
};
