#pragma once
// A deck document's pages as plain data, and the thread that writes them into a PDF.
//
// The layout code draws through a PageSink: straight onto a canvas's painter, or into recorded
// pages that a PdfWriterThread paints. Text goes into a recorded page as positioned glyphs and
// the face each run needs, not as laid-out text: font engines belong to the thread that made
// them, so the writer thread makes its own from the faces the pages name, while shaping and font
// fallback stay where the text was laid out.

#include "services/deck_pdf_builder.h"

#include <QBrush>
#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QFuture>
#include <QGlyphRun>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPainter>
#include <QPdfWriter>
#include <QPen>
#include <QPointF>
#include <QPromise>
#include <QRawFont>
#include <QRectF>
#include <QString>
#include <QWaitCondition>

#include <QCoro/QCoroTask>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QTextLine;
class QThread;

namespace deck_pdf {

// A face as the painting thread finds it again: the family, style and size the laying-out
// thread's engine had.
struct GlyphFace {
    QString family;
    QString style;
    int weight = 0;
    QFont::Style slant = QFont::StyleNormal;
    qreal pixelSize = 0;

    friend bool operator==(const GlyphFace&, const GlyphFace&) = default;
};

struct PenOp {
    QPen pen;
};
struct BrushOp {
    QBrush brush;
};
struct RoundedRectOp {
    QRectF rect;
    qreal radius = 0;
};
struct ImageOp {
    QRectF target;
    QImage image;
};
// One glyph run of a text line, drawn at `at`.
struct GlyphsOp {
    QPointF at;
    GlyphFace face;
    QList<quint32> glyphs;
    QList<QPointF> positions;
    QGlyphRun::GlyphRunFlags flags;
};
struct SaveOp {};
struct ClipOp {
    QRectF rect;
};
struct RestoreOp {};

using PageOp = std::variant<PenOp, BrushOp, RoundedRectOp, ImageOp, GlyphsOp, SaveOp, ClipOp, RestoreOp>;
using RecordedPage = std::vector<PageOp>;

// The fonts of the thread that paints glyph runs, made there from the faces the runs name.
class FaceFonts {
public:
    // Throws when no font of that family and style can be made.
    const QRawFont& font(const GlyphFace& face);

private:
    std::vector<std::pair<GlyphFace, QRawFont>> m_fonts;
};

void paintOp(QPainter& painter, const PageOp& op, FaceFonts& fonts);

// Where the layout code draws a document's pages.
class PageSink {
public:
    virtual ~PageSink() = default;
    // What text is laid out for (the PDF writer's resolution); valid once a page is started.
    virtual QPaintDevice* device() = 0;
    // Starts the next page; the first call starts the first page.
    virtual void nextPage() = 0;
    virtual void add(PageOp op) = 0;
    virtual void drawLine(const QTextLine& line, QPointF at) = 0;

    void setPen(const QPen& pen) { add(PenOp{pen}); }
    void setBrush(const QBrush& brush) { add(BrushOp{brush}); }
    void drawRoundedRect(const QRectF& rect, qreal radius) { add(RoundedRectOp{rect, radius}); }
    void drawImage(const QRectF& target, const QImage& image) { add(ImageOp{target, image}); }
    void save() { add(SaveOp{}); }
    void clipTo(const QRectF& rect) { add(ClipOp{rect}); }
    void restore() { add(RestoreOp{}); }
};

// Draws onto the canvas's pages as they come, text with its own layout.
class CanvasSink final : public PageSink {
public:
    explicit CanvasSink(DeckPdfCanvas& canvas) : m_canvas(canvas) {}
    QPaintDevice* device() override { return m_painter ? m_painter->device() : nullptr; }
    void nextPage() override { m_painter = &m_canvas.nextPage(); }
    void add(PageOp op) override { paintOp(*m_painter, op, m_fonts); }
    void drawLine(const QTextLine& line, QPointF at) override;

private:
    DeckPdfCanvas& m_canvas;
    QPainter* m_painter = nullptr;
    FaceFonts m_fonts;
};

// A4 pages with 2 cm margins written by QPdfWriter, at one point per unit.
class PdfWriterCanvas final : public DeckPdfCanvas {
public:
    explicit PdfWriterCanvas(const QString& title);
    QPainter& nextPage() override;
    QPaintDevice* writer() { return &m_writer; }
    // Finishes the document and answers its bytes; throws when the writer fails.
    QByteArray finish();

private:
    QByteArray m_bytes;
    QBuffer m_buffer;
    QPdfWriter m_writer;
    QPainter m_painter;
};

// Keeps the pages for a PdfWriterThread. Text is laid out for a PDF writer of its own, set up
// as the one that paints, which never starts a page.
class RecordingSink final : public PageSink {
public:
    RecordingSink() : m_measure(QString()) {}
    QPaintDevice* device() override { return m_measure.writer(); }
    void nextPage() override { m_pages.emplace_back(); }
    void add(PageOp op) override { m_pages.back().push_back(std::move(op)); }
    void drawLine(const QTextLine& line, QPointF at) override;
    // The pages recorded since the last call, whole.
    std::vector<RecordedPage> takePages() { return std::exchange(m_pages, {}); }

private:
    PdfWriterCanvas m_measure;
    std::vector<RecordedPage> m_pages;
};

// Paints recorded pages into a PDF on a thread of its own, so the writer's work (each page's
// content stream and, at the end, the page tree and cross-reference table of every page) never
// holds the GUI thread. Pages are handed over as they are laid out; the GUI side waits while
// too many are queued. The thread makes its own fonts and releases them before it ends.
class PdfWriterThread {
public:
    // Pages handed over and not yet painted before the GUI side waits; it goes on at half.
    static constexpr qsizetype kMaxBacklog = 512;

    struct Outcome {
        QByteArray bytes;
        QString error;
    };

    explicit PdfWriterThread(const QString& title);
    // Stops the thread at its next page and waits for it.
    ~PdfWriterThread();
    PdfWriterThread(const PdfWriterThread&) = delete;
    PdfWriterThread& operator=(const PdfWriterThread&) = delete;

    // The rest are called on the thread that made the writer.
    void push(std::vector<RecordedPage> pages);
    qsizetype backlog() const;
    // True once the thread has stopped (finished, failed or cancelled).
    bool ended() const;
    // Completes once the backlog is down to half of kMaxBacklog or the thread has ended.
    QCoro::Task<> drained();
    // No more pages come: the thread finishes the document.
    void close();
    // The thread stops at its next page; the document is dropped.
    void cancel();
    // Waits for the thread to end (after close() or cancel()).
    QCoro::Task<Outcome> finished();

private:
    struct Shared {
        mutable QMutex mutex;
        QWaitCondition pagesReady;
        std::deque<RecordedPage> pages;
        // Counted down by the writer thread without the lock: a thread of lower priority that
        // held it at each page would, whenever a busy machine took its core meanwhile, hold
        // the GUI thread waiting for that lock until the machine gave it a core again.
        std::atomic<qsizetype> backlog = 0;
        // Set while the GUI side waits for `wake`; the writer takes the lock to wake it only then.
        std::atomic<bool> guiWaiting = false;
        bool closed = false;
        std::atomic<bool> cancelled = false;
        bool ended = false;
        Outcome outcome;
        // Finished by the writer thread when the GUI side may look again.
        std::optional<QPromise<void>> wake;

        void wakeGui();
    };
    static void run(const std::shared_ptr<Shared>& shared, const QString& title);
    // Completes once `ready` holds (checked under the lock whenever the writer thread wakes).
    template <typename Ready>
    QCoro::Task<> waitUntil(Ready ready);

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::unique_ptr<QThread> m_thread;
};

}  // namespace deck_pdf
