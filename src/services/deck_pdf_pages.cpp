/*
 * Replays recorded drawing operations as painter calls and writes them into a PDF on a
 * low-priority thread. Text lines are split into glyph runs, each naming the font the writer
 * thread has to reload. Pages travel in batches through a mutex-guarded queue, while an atomic
 * count of unpainted pages and a one-shot promise tell the GUI side when to go on. Callers push
 * pages as they come, await drained when the backlog grows, then call close and await finished;
 * cancel ends the work early instead.
 */
#include "services/deck_pdf_pages.h"

#include "platform/background_threads.h"

#include <QCoreApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPaintEngine>
#include <QTextLayout>
#include <QThread>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace deck_pdf {

namespace {

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Notes where QTextLine::draw puts each piece of text it paints, in the order it paints them.
class DrawOrderProbe final : public QPaintDevice {
public:
    // The left edges of the pieces of `line`, drawn at its layout's origin.
    static QList<qreal> leftEdges(const QTextLine& line) {
        DrawOrderProbe probe;
        QPainter painter(&probe);
        line.draw(&painter, QPointF(0, 0));
        painter.end();
        return probe.m_engine.edges;
    }

    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
        case PdmWidthMM:
        case PdmHeightMM: return 1000;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 72;
        case PdmNumColors: return INT_MAX;
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    struct Engine final : QPaintEngine {
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF& at, const QTextItem&) override { edges.append(at.x()); }
        Type type() const override { return User; }
        QList<qreal> edges;
    };
    mutable Engine m_engine;
};

// QTextLine::glyphRuns() answers a line's runs from left to right; QTextLine::draw paints the
// runs of a right-to-left piece of text from its right end, and a reader extracts the text in
// the order it was painted. Lines with such runs are put in the order draw() paints them.
QList<QGlyphRun> inDrawingOrder(const QTextLine& line, QList<QGlyphRun> runs) {
    const auto rightToLeft = [](const QGlyphRun& run) { return run.isRightToLeft(); };
    if (std::none_of(runs.cbegin(), runs.cend(), rightToLeft)) return runs;
    const auto leftEdge = [](const QGlyphRun& run) {
        qreal left = std::numeric_limits<qreal>::max();
        for (const QPointF& position : run.positions()) left = std::min(left, position.x());
        return left;
    };
    QList<QGlyphRun> ordered;
    std::vector<bool> taken(runs.size(), false);
    // For a right-to-left line whose runs start at 0, 30 and 60, the probe reports 60, 30, 0, and
    // the runs come out in that order. Each edge claims at most one run, and `taken` keeps two
    // runs with the same start from being used twice.
    for (const qreal edge : DrawOrderProbe::leftEdges(line)) {
        for (qsizetype i = 0; i < runs.size(); ++i) {
            if (taken[i] || std::abs(leftEdge(runs[i]) - edge) > 0.01) continue;
            taken[i] = true;
            ordered.append(runs[i]);
            break;
        }
    }
    // A run whose edge matched nothing is still appended, so reordering never drops text.
    for (qsizetype i = 0; i < runs.size(); ++i) {
        if (!taken[i]) ordered.append(runs[i]);
    }
    return ordered;
}

GlyphFace faceOf(const QRawFont& font) {
    return GlyphFace{.family = font.familyName(),
                     .style = font.styleName(),
                     .weight = font.weight(),
                     .slant = font.style(),
                     .pixelSize = font.pixelSize()};
}

}  // namespace

const QRawFont& FaceFonts::font(const GlyphFace& face) {
    for (const auto& [known, font] : m_fonts) {
        if (known == face) return font;
    }
    QFont request(face.family);
    request.setPixelSize(qRound(face.pixelSize));
    request.setWeight(QFont::Weight(face.weight));
    request.setStyle(face.slant);
    request.setStyleStrategy(QFont::NoFontMerging);
    QRawFont font = QRawFont::fromFont(request);
    // Glyph indexes are only good in the file they came from: the same family and style.
    if (!font.isValid() || font.familyName() != face.family || font.styleName() != face.style) {
        throw std::runtime_error(QStringLiteral("The font %1 %2 cannot be loaded.").arg(face.family, face.style).toStdString());
    }
    // The reference points into a vector, and a later call that adds a face may move its elements,
    // so use or copy it before asking for another; paintOp copies it into the run at once.
    return m_fonts.emplace_back(face, std::move(font)).second;
}

void paintOp(QPainter& painter, const PageOp& op, FaceFonts& fonts) {
    std::visit(Overloaded{
                   [&](const PenOp& o) { painter.setPen(o.pen); },
                   [&](const BrushOp& o) { painter.setBrush(o.brush); },
                   [&](const RoundedRectOp& o) { painter.drawRoundedRect(o.rect, o.radius, o.radius); },
                   [&](const ImageOp& o) { painter.drawImage(o.target, o.image); },
                   [&](const GlyphsOp& o) {
                       QGlyphRun run;
                       run.setRawFont(fonts.font(o.face));
                       run.setGlyphIndexes(o.glyphs);
                       run.setPositions(o.positions);
                       run.setFlags(o.flags);
                       painter.drawGlyphRun(o.at, run);
                   },
                   [&](const SaveOp&) { painter.save(); },
                   [&](const ClipOp& o) { painter.setClipRect(o.rect); },
                   [&](const RestoreOp&) { painter.restore(); },
               },
               op);
}

void CanvasSink::drawLine(const QTextLine& line, QPointF at) { line.draw(m_painter, at); }

void RecordingSink::drawLine(const QTextLine& line, QPointF at) {
    // Each run has a single font, so a line that switches to a fallback face for one word in the
    // middle becomes three operations. Positions stay relative to the layout's origin; `at` is
    // added when painting.
    for (const QGlyphRun& run : inDrawingOrder(line, line.glyphRuns())) {
        add(GlyphsOp{.at = at, .face = faceOf(run.rawFont()), .glyphs = run.glyphIndexes(), .positions = run.positions(), .flags = run.flags()});
    }
}

// The buffer points at m_bytes and the writer at the buffer, so declaration order matters: on
// destruction the painter goes first, ending while its targets still exist.
PdfWriterCanvas::PdfWriterCanvas(const QString& title) : m_buffer(&m_bytes), m_writer(&m_buffer) {
    m_buffer.open(QIODevice::WriteOnly);
    // At 72 dots per inch one painter unit is one point: the area inside the margins is 595.2756 -
    // 2 * 56.6929 = 481.8898 units wide.
    m_writer.setResolution(72);
    m_writer.setTitle(title);
    m_writer.setCreator(QStringLiteral("Tivorn"));
    m_writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                       QMarginsF(kMargin, kMargin, kMargin, kMargin), QPageLayout::Point));
}

QPainter& PdfWriterCanvas::nextPage() {
    if (!m_painter.isActive()) {
        if (!m_painter.begin(&m_writer)) throw std::runtime_error("The PDF writer could not start.");
    } else if (!m_writer.newPage()) {
        throw std::runtime_error("The PDF writer could not add a page.");
    }
    m_painter.setRenderHint(QPainter::Antialiasing);
    return m_painter;
}

QByteArray PdfWriterCanvas::finish() {
    // Ending the painter writes the document's closing parts into the buffer, so it must come
    // before close(). If no page was started, the result is empty.
    if (m_painter.isActive() && !m_painter.end()) throw std::runtime_error("The PDF writer could not finish the document.");
    m_buffer.close();
    return std::exchange(m_bytes, {});
}

// Called with the mutex held. The writer may have seen guiWaiting just before the GUI side found
// its condition met and left; then there is no promise and nothing to finish.
void PdfWriterThread::Shared::wakeGui() {
    guiWaiting = false;
    if (!wake) return;
    wake->finish();
    wake.reset();
}

PdfWriterThread::PdfWriterThread(const QString& title) {
    m_thread.reset(QThread::create(&PdfWriterThread::run, m_shared, title));
    m_thread->setObjectName(QStringLiteral("PDF writer"));
    m_thread->start();
}

PdfWriterThread::~PdfWriterThread() {
    cancel();
    m_thread->wait();
}

void PdfWriterThread::run(const std::shared_ptr<Shared>& shared, const QString& title) {
    // The UI thread lays the pages out meanwhile and serves the window: it comes first.
    background_threads::lowerCurrentThread();
    Outcome outcome;
    try {
        FaceFonts fonts;
        PdfWriterCanvas canvas(title);
        for (;;) {
            std::deque<RecordedPage> batch;
            {
                QMutexLocker lock(&shared->mutex);
                while (shared->pages.empty() && !shared->closed && !shared->cancelled) shared->pagesReady.wait(&shared->mutex);
                // close() alone does not end the loop while pages are queued: they are taken
                // first, and a later pass that finds the queue empty leaves for finish().
                if (shared->cancelled || shared->pages.empty()) break;
                batch.swap(shared->pages);
            }
            for (const RecordedPage& page : batch) {
                if (shared->cancelled) break;
                QPainter& painter = canvas.nextPage();
                for (const PageOp& op : page) paintOp(painter, op, fonts);
                // fetch_sub answers the count before the subtraction, hence the extra - 1: with
                // kMaxBacklog at 512, painting a page when 257 were outstanding leaves 256 and
                // wakes a waiting GUI side.
                if (shared->backlog.fetch_sub(1) - 1 <= kMaxBacklog / 2 && shared->guiWaiting) {
                    QMutexLocker lock(&shared->mutex);
                    shared->wakeGui();
                }
            }
        }
        if (!shared->cancelled) outcome.bytes = canvas.finish();
    } catch (const std::exception& e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    // The engines this thread's fonts made go now, while the application's font database is
    // certainly there, rather than when the thread's own storage is torn down.
    QFont::cleanup();
    QMutexLocker lock(&shared->mutex);
    shared->outcome = std::move(outcome);
    shared->ended = true;
    shared->wakeGui();
}

void PdfWriterThread::push(std::vector<RecordedPage> pages) {
    if (pages.empty()) return;
    QMutexLocker lock(&m_shared->mutex);
    // Counted before the writer can take the pages, both under this lock, so its countdown cannot
    // fall below zero.
    m_shared->backlog += qsizetype(pages.size());
    for (RecordedPage& page : pages) m_shared->pages.push_back(std::move(page));
    m_shared->pagesReady.wakeOne();
}

qsizetype PdfWriterThread::backlog() const { return m_shared->backlog; }

bool PdfWriterThread::ended() const {
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->ended;
}

// A wake is only a reason to look again: finished() can be woken by a low backlog while the thread
// still runs, and then waits on a new promise.
template <typename Ready>
QCoro::Task<> PdfWriterThread::waitUntil(Ready ready) {
    for (;;) {
        QFuture<void> woken;
        {
            QMutexLocker lock(&m_shared->mutex);
            // Said before looking: the writer either sees it after counting a page down, or
            // this look sees that page counted.
            m_shared->guiWaiting = true;
            if (ready(*m_shared)) {
                m_shared->guiWaiting = false;
                co_return;
            }
            m_shared->wake.emplace();
            m_shared->wake->start();
            // Taken under the lock, because the writer may finish and reset the promise once it is
            // released. A wake before the co_await is not lost, as the future stays finished. The
            // lock must be gone by then, since the writer needs it to wake this side.
            woken = m_shared->wake->future();
        }
        co_await woken;
    }
}

QCoro::Task<> PdfWriterThread::drained() {
    // `ended` is tested as well because a writer that failed counts no more pages down, and a wait
    // on the backlog alone would never complete.
    return waitUntil([](const Shared& s) { return s.ended || s.backlog <= kMaxBacklog / 2; });
}

void PdfWriterThread::close() {
    QMutexLocker lock(&m_shared->mutex);
    m_shared->closed = true;
    m_shared->pagesReady.wakeOne();
}

void PdfWriterThread::cancel() {
    // The flag is atomic, yet it is set under the lock: otherwise it could change between the
    // writer's check and its wait, and the wake-up would be missed.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->cancelled = true;
    m_shared->pagesReady.wakeOne();
}

QCoro::Task<PdfWriterThread::Outcome> PdfWriterThread::finished() {
    co_await waitUntil([](const Shared& s) { return s.ended; });
    // The thread has nothing left to do but return.
    m_thread->wait();
    QMutexLocker lock(&m_shared->mutex);
    co_return std::move(m_shared->outcome);
}

}  // namespace deck_pdf
