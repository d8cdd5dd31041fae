#include "screens/deck_detail/pdf_export.h"

#include "platform/async.h"
#include "platform/background_threads.h"
#include "platform/signal_wait.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/bottom_sheet.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/segmented_button.h"
#include "uikit/tone_label.h"
#include "widgets/section_card.h"

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QAbstractScrollArea>
#include <QPdfDocument>
#include <QPainter>
#include <QCache>
#include <QFutureWatcher>
#include <QPaintEvent>
#include <QScrollBar>
#include <QThread>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

PdfSavePlatform::SaveDialog& dialogOverride() {
    static PdfSavePlatform::SaveDialog dialog;
    return dialog;
}

PdfSavePlatform::Directories& directoriesOverride() {
    static PdfSavePlatform::Directories directories;
    return directories;
}

// The system's save dialog, shown without a nested event loop. It adds ".pdf" itself, so its
// overwrite question is asked about the file that will really be written.
QCoro::Task<std::optional<QString>> nativeSaveDialog(QWidget* parent, QString suggestedName) {
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("Save PDF"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("PDF documents (*.pdf)"));
    dialog->setDefaultSuffix(QStringLiteral("pdf"));
    dialog->setDirectory(pdf_export::saveDialogFolder());
    dialog->selectFile(suggestedName);
    dialog->open();
    const bool finished = co_await async::signalled(dialog.data(), &QDialog::finished);
    if (!finished || !dialog) co_return std::nullopt;
    const int code = dialog->result();
    std::optional<QString> chosen;
    if (code == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) chosen = dialog->selectedFiles().constFirst();
    dialog->deleteLater();
    co_return chosen;
}

QPushButton* sheetButton(const QString& text, const char* variant, const QString& icon, const QString& name, QWidget* parent) {
    // Its icon follows the theme in its label's colour.
    QPushButton* b = themedButton(text, variant, name, icon, parent);
    b->setMinimumHeight(40);
    return b;
}

QComboBox* countChoice(const QString& name, int value, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    for (int n = 2; n <= 5; ++n) box->addItem(QString::number(n), n);
    const int index = box->findData(value);
    box->setCurrentIndex(index >= 0 ? index : 0);
    return box;
}

class PdfOptionsSheet final : public BottomSheet {
public:
    PdfOptionsSheet(DeckPdfOptions start, std::function<void(DeckPdfOptions)> onPreview)
        : m_options(start), m_onPreview(std::move(onPreview)) {
        setObjectName(QStringLiteral("pdfSheet"));
        // A box floating 16 from the page's sides and bottom.
        setCornerRadius(24);
        setEdgeInset(16);
        hideHandle();
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        auto* header = new QHBoxLayout;
        auto* title = new ToneLabel(QStringLiteral("Export PDF"), AppTheme::type().titleLarge, &AppPalette::ink, 1.0, content);
        title->setObjectName(QStringLiteral("pdfSheet.title"));
        header->addWidget(title, 1);
        auto* close = new QToolButton(content);
        close->setObjectName(QStringLiteral("pdfSheet.close"));
        close->setIcon(Icons::icon(QStringLiteral("close"), AppPaletteContext::palette(this).ink, 20));
        close->setToolTip(QStringLiteral("Close"));
        close->setAccessibleName(QStringLiteral("Close"));
        close->setAutoRaise(true);
        // A frameless tool button gets no ring from the style.
        FocusRing::addTo(close, 8);
        header->addWidget(close);
        column->addLayout(header);
        column->addSpacing(16);

        column->addWidget(new ToneLabel(QStringLiteral("Layout"), AppTheme::type().labelLarge, &AppPalette::ink, 1.0, content));
        column->addSpacing(8);
        m_layout = new SegmentedButton({{QStringLiteral("1 per page"), QStringLiteral("portrait")},
                                        {QStringLiteral("Grid"), QStringLiteral("grid_view")}},
                                       content);
        m_layout->setObjectName(QStringLiteral("pdfSheet.layout"));
        column->addWidget(m_layout, 0, Qt::AlignLeft);

        m_grid = new QWidget(content);
        m_grid->setObjectName(QStringLiteral("pdfSheet.grid"));
        auto* gridColumn = new QVBoxLayout(m_grid);
        gridColumn->setContentsMargins(0, 12, 0, 0);
        gridColumn->setSpacing(8);
        auto* choices = new QHBoxLayout;
        choices->setSpacing(12);
        m_rows = countChoice(QStringLiteral("pdfSheet.rows"), start.rows, m_grid);
        m_columns = countChoice(QStringLiteral("pdfSheet.columns"), start.columns, m_grid);
        for (auto [label, box] : {std::pair{QStringLiteral("Rows"), m_rows}, std::pair{QStringLiteral("Columns"), m_columns}}) {
            choices->addWidget(FloatingLabel::labelledBox(label, box, m_grid), 1);
        }
        gridColumn->addLayout(choices);
        m_perPage = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_grid);
        m_perPage->setObjectName(QStringLiteral("pdfSheet.perPage"));
        gridColumn->addWidget(m_perPage);
        column->addWidget(m_grid);
        column->addSpacing(16);

        column->addWidget(new ToneLabel(QStringLiteral("Content"), AppTheme::type().labelLarge, &AppPalette::ink, 1.0, content));
        column->addSpacing(8);
        m_content = new SegmentedButton({{QStringLiteral("Full card"), QStringLiteral("description")},
                                         {QStringLiteral("Nouns only"), QStringLiteral("translate")}},
                                        content);
        m_content->setObjectName(QStringLiteral("pdfSheet.content"));
        column->addWidget(m_content, 0, Qt::AlignLeft);
        column->addSpacing(8);
        m_contentHint = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, content);
        m_contentHint->setObjectName(QStringLiteral("pdfSheet.contentHint"));
        m_contentHint->setWordWrap(true);
        column->addWidget(m_contentHint);
        column->addSpacing(20);

        auto* actions = new QHBoxLayout;
        actions->setSpacing(12);
        auto* cancel = sheetButton(QStringLiteral("Cancel"), ButtonVariant::kOutlined, QString(), QStringLiteral("pdfSheet.cancel"), content);
        auto* preview = sheetButton(QStringLiteral("Preview"), ButtonVariant::kOutlined, QStringLiteral("visibility"),
                                    QStringLiteral("pdfSheet.preview"), content);
        auto* exportButton = sheetButton(QStringLiteral("Export"), ButtonVariant::kFilled, QStringLiteral("picture_as_pdf"),
                                         QStringLiteral("pdfSheet.export"), content);
        actions->addWidget(cancel);
        actions->addStretch(1);
        actions->addWidget(preview);
        actions->addWidget(exportButton);
        column->addLayout(actions);
        setContent(content);
        setDefaultButton(exportButton);

        connect(close, &QToolButton::clicked, this, &Overlay::dismiss);
        connect(cancel, &QPushButton::clicked, this, &Overlay::dismiss);
        connect(exportButton, &QPushButton::clicked, this, [this] { finish(QVariant::fromValue(m_options)); });
        connect(preview, &QPushButton::clicked, this, [this] {
            if (m_onPreview) m_onPreview(m_options);
        });
        connect(m_layout, &SegmentedButton::segmentChosen, this, [this](int index) {
            m_options.layoutMode = index == 1 ? DeckPdfLayoutMode::Grid : DeckPdfLayoutMode::Single;
            sync();
        });
        connect(m_content, &SegmentedButton::segmentChosen, this, [this](int index) {
            m_options.cardContent = index == 1 ? DeckPdfCardContent::TermsOnly : DeckPdfCardContent::Full;
            sync();
        });
        connect(m_rows, &QComboBox::currentIndexChanged, this, [this] {
            m_options.rows = m_rows->currentData().toInt();
            sync();
        });
        connect(m_columns, &QComboBox::currentIndexChanged, this, [this] {
            m_options.columns = m_columns->currentData().toInt();
            sync();
        });
        m_options.rows = m_rows->currentData().toInt();
        m_options.columns = m_columns->currentData().toInt();
        sync();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

private:
    void sync() {
        m_layout->setSelectedIndex(m_options.layoutMode == DeckPdfLayoutMode::Grid ? 1 : 0);
        m_content->setSelectedIndex(m_options.cardContent == DeckPdfCardContent::TermsOnly ? 1 : 0);
        m_grid->setVisible(m_options.layoutMode == DeckPdfLayoutMode::Grid);
        m_perPage->setText(QStringLiteral("Cards per page: %1").arg(m_options.rows * m_options.columns));
        m_contentHint->setText(m_options.cardContent == DeckPdfCardContent::TermsOnly
                                   ? QStringLiteral("Uses just the term and translation from each card.")
                                   : QStringLiteral("Includes prompts, answers, and media."));
        updateGeometry();
    }

    DeckPdfOptions m_options;
    std::function<void(DeckPdfOptions)> m_onPreview;
    SegmentedButton* m_layout;
    SegmentedButton* m_content;
    QWidget* m_grid;
    QComboBox* m_rows;
    QComboBox* m_columns;
    ToneLabel* m_perPage;
    ToneLabel* m_contentHint;
};

// Paints its palette slot behind its children.
class FilledBox final : public QWidget {
public:
    FilledBox(QColor AppPalette::*slot, QWidget* parent = nullptr) : QWidget(parent), m_slot(slot) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), AppPaletteContext::palette(this).*m_slot);
    }

private:
    QColor AppPalette::*m_slot;
};

// A document opened for the preview. The reader keeps one lock for all its documents, and the
// first look at a page far into a large document walks its page tree for a while: so a document
// is opened, and its pages drawn, on pool threads only, and what the view needs of it (the number
// of pages, the page format) is read there once. The document belongs to the GUI thread and goes
// there when the last of its users lets it go.
struct OpenedPdf {
    std::shared_ptr<QPdfDocument> document;
    int pageCount = 0;
    QSizeF pagePoints;
    QString error;

    static OpenedPdf failed(const QString& error) {
        OpenedPdf opened;
        opened.error = error;
        return opened;
    }
};

// Writes the bytes to `path` and opens them, on the calling (pool) thread, for `owner`'s thread.
// The last page is looked at once here, so every page is found before the view asks for one: a
// jump to a far page then costs that page alone.
OpenedPdf openPdf(const QString& path, const QByteArray& bytes, QThread* owner) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        return OpenedPdf::failed(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
    file.close();
    auto* loaded = new QPdfDocument;
    if (loaded->load(path) != QPdfDocument::Error::None) {
        delete loaded;
        return OpenedPdf::failed(QStringLiteral("The document could not be read back."));
    }
    OpenedPdf opened;
    opened.pageCount = loaded->pageCount();
    if (opened.pageCount > 0) {
        opened.pagePoints = loaded->pagePointSize(0);
        loaded->pagePointSize(opened.pageCount - 1);
    }
    loaded->moveToThread(owner);
    opened.document = std::shared_ptr<QPdfDocument>(loaded, [](QPdfDocument* document) { document->deleteLater(); });
    return opened;
}

// A PDF document's pages one under another, as wide as the view (fit to width) on white paper,
// scrolled vertically. Every page of a deck's document has the format of its first, so the layout
// is known without reading each page (a reader's own view asks the document for every page's size
// whenever it lays out, which takes seconds for a large deck). Only the pages in sight are drawn,
// one at a time on a pool thread, and each is kept once drawn while the width stays: a page not
// drawn yet shows as blank paper, so no jump, however far, waits for the reader. While the rest of
// the document is still being laid out, the view has room for the pages it will have, and those
// not made yet say so.
class PdfPagesView final : public QAbstractScrollArea {
public:
    static constexpr int kMargin = 6;
    static constexpr int kSpacing = 3;
    static constexpr int kKeptPages = 12;

    explicit PdfPagesView(QWidget* parent = nullptr) : QAbstractScrollArea(parent) {
        viewport()->setAutoFillBackground(false);
        verticalScrollBar()->setSingleStep(20);
        m_pages.setMaxCost(kKeptPages);
        setProperty(kDrawnProperty, false);
    }

    // The document, opened for this thread, and the pages the whole document will have at least
    // (it may be the opening pages of it). `keepPages`: the pages drawn so far are the same in
    // this document.
    void setDocument(const OpenedPdf& opened, int leastPages, bool keepPages) {
        m_document = opened.document;
        m_pageCount = m_document ? opened.pageCount : 0;
        m_slots = std::max(m_pageCount, leastPages);
        m_pagePoints = m_pageCount > 0 ? opened.pagePoints : QSizeF();
        if (!keepPages) m_pages.clear();
        ++m_generation;
        updateRange();
        viewport()->update();
    }
    // Whether more pages are still being laid out.
    void setLayingOut(bool layingOut) {
        if (m_layingOut == layingOut) return;
        m_layingOut = layingOut;
        viewport()->update();
    }

    // Set while every page in sight is drawn (tests and benchmarks wait for it).
    static constexpr const char* kDrawnProperty = "pagesInSightDrawn";

protected:
    void resizeEvent(QResizeEvent* event) override {
        QAbstractScrollArea::resizeEvent(event);
        updateRange();
    }
    void scrollContentsBy(int, int) override { viewport()->update(); }

    void paintEvent(QPaintEvent* event) override {
        QPainter painter(viewport());
        const AppPalette& palette = AppPaletteContext::palette(this);
        painter.fillRect(event->rect(), palette.canvas);
        const QSize size = pageSize();
        if (m_slots == 0 || size.isEmpty()) return;
        const int step = size.height() + kSpacing;
        const int top = verticalScrollBar()->value() + event->rect().top();
        const int bottom = verticalScrollBar()->value() + event->rect().bottom();
        const int first = std::max(0, (top - kMargin) / step);
        const int last = std::min(m_slots - 1, std::max(0, (bottom - kMargin) / step));
        for (int page = first; page <= last; ++page) {
            const QRect box(kMargin, kMargin + page * step - verticalScrollBar()->value(), size.width(), size.height());
            painter.fillRect(box, Qt::white);
            if (const QImage* image = m_pages.object(page)) {
                painter.drawImage(box.topLeft(), *image);
            } else if (page >= m_pageCount && m_layingOut) {
                QColor ink = palette.ink;
                ink.setAlphaF(0.6);
                painter.setPen(ink);
                painter.setFont(AppTheme::type().bodyMedium.font());
                painter.drawText(box, Qt::AlignCenter, QString::fromLatin1(pdf_export::kLayingOut));
            }
        }
        renderNext();
    }

private:
    // The pages in sight, first and last; none when there is nothing to show.
    std::optional<std::pair<int, int>> pagesInSight() const {
        const QSize size = pageSize();
        if (m_slots == 0 || size.isEmpty()) return std::nullopt;
        const int step = size.height() + kSpacing;
        const int top = verticalScrollBar()->value();
        const int bottom = top + viewport()->height() - 1;
        const int first = std::max(0, (top - kMargin) / step);
        const int last = std::min(m_slots - 1, std::max(0, (bottom - kMargin) / step));
        return std::pair(first, last);
    }

    // Starts drawing the first page in sight that is not drawn yet, unless one is being drawn.
    void renderNext() {
        std::optional<int> wanted;
        if (const auto sight = pagesInSight()) {
            for (int page = sight->first; page <= std::min(sight->second, m_pageCount - 1) && !wanted; ++page)
                if (!m_pages.contains(page)) wanted = page;
        }
        setProperty(kDrawnProperty, !wanted && m_pageCount > 0);
        if (!wanted || m_rendering) return;
        m_rendering = true;
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = (QSizeF(pageSize()) * ratio).toSize();
        const int page = *wanted;
        const quint64 generation = m_generation;
        auto* watcher = new QFutureWatcher<QImage>(this);
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, page, pixels, ratio, generation] {
            QImage image = watcher->result();
            watcher->deleteLater();
            m_rendering = false;
            // Drawn for the document and the width still shown (pages kept across documents are
            // the same in both).
            if ((generation == m_generation || page < m_pageCount) && pixels == (QSizeF(pageSize()) * devicePixelRatioF()).toSize() &&
                !image.isNull()) {
                image.setDevicePixelRatio(ratio);
                m_pages.insert(page, new QImage(std::move(image)));
            }
            viewport()->update();
        });
        // The learner waits for this page: it is drawn at the window's priority.
        watcher->setFuture(background_threads::runInSight([document = m_document, page, pixels] { return document->render(page, pixels); }));
    }

    // The pages' size on screen: the view's width less its margins, in the document's proportions.
    QSize pageSize() const {
        if (m_pagePoints.isEmpty()) return {};
        const int width = std::max(0, viewport()->width() - 2 * kMargin);
        return {width, int(std::lround(width * m_pagePoints.height() / m_pagePoints.width()))};
    }
    void updateRange() {
        const QSize size = pageSize();
        if (size != m_shownSize) m_pages.clear();
        m_shownSize = size;
        const qint64 height = size.isEmpty() || m_slots == 0 ? 0 : 2LL * kMargin + qint64(m_slots) * (size.height() + kSpacing) - kSpacing;
        const int range = int(std::min<qint64>(std::numeric_limits<int>::max(), std::max<qint64>(0, height - viewport()->height())));
        verticalScrollBar()->setPageStep(viewport()->height());
        verticalScrollBar()->setRange(0, range);
    }

    std::shared_ptr<QPdfDocument> m_document;
    int m_pageCount = 0;  // the document's
    int m_slots = 0;      // the pages there is room for: the document's, or more while it is laid out
    QSizeF m_pagePoints;
    QSize m_shownSize;
    QCache<int, QImage> m_pages;
    bool m_layingOut = false;
    bool m_rendering = false;
    quint64 m_generation = 0;
};

// The document shown full-screen, its pages as wide as the window allows up to 900. A large
// deck's first pages are laid out and shown first; the whole document follows, and until it is
// there the bar says that pages are still being laid out.
class PdfPreviewPage final : public QWidget {
public:
    // The steps (the cover, then cards or pages of cards) laid out for the first look.
    static constexpr qsizetype kOpeningSteps = 16;

    PdfPreviewPage(DeckDraft draft, DeckPdfOptions options) {
        setObjectName(QStringLiteral("pdfPreview"));
        Page::mark(this);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* bar = new FilledBox(&AppPalette::surface, this);
        bar->setFixedHeight(56);
        auto* barRow = new QHBoxLayout(bar);
        barRow->setContentsMargins(8, 0, 8, 0);
        auto* close = new QToolButton(bar);
        close->setObjectName(QStringLiteral("pdfPreview.close"));
        close->setIcon(Icons::icon(QStringLiteral("close"), AppPaletteContext::palette(this).ink, 22));
        close->setToolTip(QStringLiteral("Close"));
        close->setAccessibleName(QStringLiteral("Close"));
        close->setAutoRaise(true);
        close->setFixedSize(40, 40);
        barRow->addWidget(close);
        m_progress = new ToneLabel(QString::fromLatin1(pdf_export::kLayingOut), AppTheme::type().bodyMedium, &AppPalette::ink, 0.7, bar);
        m_progress->setObjectName(QStringLiteral("pdfPreview.progress"));
        m_progress->hide();
        barRow->addSpacing(8);
        barRow->addWidget(m_progress);
        barRow->addStretch(1);
        column->addWidget(bar);

        auto* body = new FilledBox(&AppPalette::canvas, this);
        auto* bodyRow = new QHBoxLayout(body);
        bodyRow->setContentsMargins(0, 0, 0, 0);
        m_view = new PdfPagesView(body);
        m_view->setObjectName(QStringLiteral("pdfPreview.view"));
        m_view->setMaximumWidth(900);
        m_view->setFrameShape(QFrame::NoFrame);
        m_status = new ToneLabel(QString::fromLatin1(pdf_export::kLayingOut), AppTheme::type().bodyMedium, &AppPalette::ink, 0.7, body);
        m_status->setObjectName(QStringLiteral("pdfPreview.status"));
        m_status->setAlignment(Qt::AlignCenter);
        m_status->setWordWrap(true);
        bodyRow->addStretch(0);
        bodyRow->addWidget(m_view, 1);
        bodyRow->addWidget(m_status, 1);
        bodyRow->addStretch(0);
        m_view->hide();
        column->addWidget(body, 1);

        connect(close, &QToolButton::clicked, this, [this] {
            if (auto* navigator = Navigator::of(this); navigator && navigator->currentPage() == this) navigator->pop();
        });
        detach(load(std::move(draft), options), "PDF preview");
    }
    ~PdfPreviewPage() override { m_lifetime.end(); }

private:
    QCoro::Task<> load(DeckDraft draft, DeckPdfOptions options) {
        const auto alive = m_lifetime.guard();
        const qsizetype steps = DeckPdfBuilder::stepCount(draft, options);
        const bool inParts = steps > kOpeningSteps;
        // A page closed meanwhile stops a build at its next slice.
        const auto wanted = [alive] { return alive.isAlive(); };
        const DeckPdfBuilder builder;
        DeckPdfDocument document;
        try {
            auto building = inParts ? builder.buildOpening(draft, options, kOpeningSteps, wanted) : builder.build(draft, options, wanted);
            document = co_await std::move(building);
        } catch (const std::exception& e) {
            if (alive) m_status->setText(QString::fromLatin1(pdf_export::kFailedPrefix) + QString::fromUtf8(e.what()));
            co_return;
        }
        if (!alive) co_return;
        OpenedPdf opened = co_await open(m_opening, std::move(document.bytes));
        if (!alive) co_return;
        if (!opened.document) {
            m_status->setText(QString::fromLatin1(pdf_export::kFailedPrefix) + opened.error);
            co_return;
        }
        const int leastPages = int(std::min<qsizetype>(steps, std::numeric_limits<int>::max()));
        m_view->setDocument(opened, leastPages, false);
        m_view->setLayingOut(inParts);
        m_progress->setVisible(inParts);
        m_status->hide();
        m_view->show();
        if (!inParts) co_return;

        // The whole document; its first pages are those shown.
        try {
            document = co_await builder.build(std::move(draft), options, wanted);
        } catch (const std::exception& e) {
            if (alive) failWhole(QString::fromUtf8(e.what()));
            co_return;
        }
        if (!alive) co_return;
        opened = co_await open(m_whole, std::move(document.bytes));
        if (!alive) co_return;
        if (!opened.document) {
            failWhole(opened.error);
            co_return;
        }
        m_view->setDocument(opened, opened.pageCount, true);
        m_view->setLayingOut(false);
        m_progress->hide();
    }

    // The rest of the document could not be made: the pages shown stay, and the bar says why.
    void failWhole(const QString& error) {
        m_view->setLayingOut(false);
        m_progress->setText(QString::fromLatin1(pdf_export::kFailedPrefix) + error);
        m_progress->show();
    }

    // The document, written into `file` (named here, removed with the page) and opened, on a
    // pool thread: both take a while for a large deck.
    QCoro::Task<OpenedPdf> open(QTemporaryFile& file, QByteArray bytes) {
        if (!file.open()) co_return OpenedPdf::failed(file.errorString());
        file.close();
        QFuture<OpenedPdf> opening =
            background_threads::run([path = file.fileName(), bytes = std::move(bytes), owner = thread()] { return openPdf(path, bytes, owner); });
        co_return co_await opening;
    }

    LifetimeToken m_lifetime;
    PdfPagesView* m_view;
    ToneLabel* m_status;
    ToneLabel* m_progress;
    QTemporaryFile m_opening{QDir::tempPath() + QStringLiteral("/tivorn_preview_XXXXXX.pdf")};
    QTemporaryFile m_whole{QDir::tempPath() + QStringLiteral("/tivorn_preview_XXXXXX.pdf")};
};

}  // namespace

QCoro::Task<std::optional<QString>> PdfSavePlatform::askSavePath(QWidget* parent, QString suggestedName) {
    if (dialogOverride()) return dialogOverride()(parent, std::move(suggestedName));
    return nativeSaveDialog(parent, std::move(suggestedName));
}

QStringList PdfSavePlatform::standardDirectories() {
    if (directoriesOverride()) return directoriesOverride()();
    return {QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)};
}

void PdfSavePlatform::setSaveDialog(SaveDialog dialog) { dialogOverride() = std::move(dialog); }

void PdfSavePlatform::setDirectories(Directories directories) { directoriesOverride() = std::move(directories); }

namespace pdf_export {

QString saveDialogFolder() {
    for (const auto location : {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
    }
    return QDir::homePath();
}

QString ensurePdfExtension(const QString& path) {
    return path.toLower().endsWith(QLatin1String(".pdf")) ? path : path + QStringLiteral(".pdf");
}

QString resolveUniqueName(const QString& directory, const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot >= 0 ? fileName.left(dot) : fileName;
    const QString extension = dot >= 0 ? fileName.mid(dot) : QString();
    QString candidate = fileName;
    for (int n = 1; QFileInfo::exists(directory + QLatin1Char('/') + candidate); ++n) {
        candidate = base + QLatin1Char('_') + QString::number(n) + extension;
    }
    return candidate;
}

QStringList resolvePdfDirectories() {
    QStringList directories;
    for (const QString& directory : PdfSavePlatform::standardDirectories()) {
        if (!directory.isEmpty() && !directories.contains(directory)) directories << directory;
    }
    return directories;
}

void writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw std::runtime_error(QStringLiteral("Could not write %1: %2").arg(path, reason).toStdString());
    }
}

std::optional<QString> savePdfToDefaultLocations(const DeckPdfDocument& document) {
    for (const QString& directory : resolvePdfDirectories()) {
        try {
            if (!QDir().mkpath(directory)) continue;
            const QString path = directory + QLatin1Char('/') + resolveUniqueName(directory, document.fileName);
            writeWhole(path, document.bytes);
            return path;
        } catch (const std::exception&) {
            // The next folder may be writable.
        }
    }
    return std::nullopt;
}

QCoro::Task<PdfSaveResult> savePdf(QWidget* parent, DeckPdfDocument document) {
    std::optional<QString> chosen;
    std::optional<QString> dialogError;
    try {
        auto asking = PdfSavePlatform::askSavePath(parent, document.fileName);
        chosen = co_await std::move(asking);
    } catch (const std::exception& e) {
        dialogError = QString::fromUtf8(e.what());
    }
    // The file is written on a pool thread: a document of many pages takes a while to reach the
    // disk. The bytes go there with it and are freed there (freeing them takes a while too).
    if (dialogError) {
        QFuture<std::optional<QString>> saving = background_threads::run([document = std::move(document)]() mutable {
            const DeckPdfDocument whole = std::exchange(document, {});
            return savePdfToDefaultLocations(whole);
        });
        const std::optional<QString> file = co_await saving;
        if (file) co_return PdfSaveResult{PdfSaveStatus::Saved, *file, {}};
        co_return PdfSaveResult{PdfSaveStatus::Failed, {}, *dialogError};
    }
    if (!chosen) {
        background_threads::release(std::move(document.bytes));
        co_return PdfSaveResult{PdfSaveStatus::Cancelled, {}, {}};
    }
    const QString path = ensurePdfExtension(*chosen);
    QFuture<std::optional<QString>> writing =
        background_threads::run([path, bytes = std::move(document.bytes)]() mutable -> std::optional<QString> {
            const QByteArray whole = std::exchange(bytes, {});
            try {
                writeWhole(path, whole);
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return std::nullopt;
        });
    const std::optional<QString> error = co_await writing;
    if (error) co_return PdfSaveResult{PdfSaveStatus::Failed, {}, *error};
    co_return PdfSaveResult{PdfSaveStatus::Saved, path, {}};
}

QCoro::Task<std::optional<DeckPdfOptions>> showPdfOptionsSheet(QWidget* anchor, DeckPdfOptions start,
                                                               std::function<void(DeckPdfOptions)> onPreview) {
    auto* sheet = new PdfOptionsSheet(start, std::move(onPreview));
    auto answer = sheet->result();
    sheet->open(anchor);
    const Overlay::Answer result = co_await answer;
    if (!result || !result->canConvert<DeckPdfOptions>()) co_return std::nullopt;
    co_return result->value<DeckPdfOptions>();
}

QCoro::Task<> showPdfPreview(QWidget* anchor, DeckDraft draft, DeckPdfOptions options) {
    Navigator* navigator = Navigator::of(anchor);
    if (!navigator) co_return;
    auto popped = navigator->push(new PdfPreviewPage(std::move(draft), options));
    co_await popped;
}

}  // namespace pdf_export
