#include "screens/deck_detail/pdf_export.h"

#include "platform/async.h"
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

// A PDF document's pages one under another, as wide as the view (fit to width) on white paper,
// scrolled vertically. Every page of a deck's document has the format of its first, so the layout
// is known without reading each page (a reader's own view asks the document for every page's size
// whenever it lays out, which takes seconds for a large deck); only the pages in sight are drawn,
// each kept once drawn while the width stays.
class PdfPagesView final : public QAbstractScrollArea {
public:
    static constexpr int kMargin = 6;
    static constexpr int kSpacing = 3;
    static constexpr int kKeptPages = 12;

    explicit PdfPagesView(QWidget* parent = nullptr) : QAbstractScrollArea(parent) {
        viewport()->setAutoFillBackground(false);
        verticalScrollBar()->setSingleStep(20);
        m_pages.setMaxCost(kKeptPages);
    }

    // The document, loaded and living on this thread.
    void setDocument(std::shared_ptr<QPdfDocument> document) {
        m_document = std::move(document);
        m_pages.clear();
        m_pagePoints = m_document && m_document->pageCount() > 0 ? m_document->pagePointSize(0) : QSizeF();
        updateRange();
        viewport()->update();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QAbstractScrollArea::resizeEvent(event);
        updateRange();
    }
    void scrollContentsBy(int, int) override { viewport()->update(); }

    void paintEvent(QPaintEvent* event) override {
        QPainter painter(viewport());
        painter.fillRect(event->rect(), AppPaletteContext::palette(this).canvas);
        const QSize size = pageSize();
        if (!m_document || size.isEmpty()) return;
        const int step = size.height() + kSpacing;
        const int top = verticalScrollBar()->value() + event->rect().top();
        const int bottom = verticalScrollBar()->value() + event->rect().bottom();
        const int first = std::max(0, (top - kMargin) / step);
        const int last = std::min(m_document->pageCount() - 1, std::max(0, (bottom - kMargin) / step));
        const qreal ratio = devicePixelRatioF();
        for (int page = first; page <= last; ++page) {
            const QRect box(kMargin, kMargin + page * step - verticalScrollBar()->value(), size.width(), size.height());
            painter.fillRect(box, Qt::white);
            QImage* image = m_pages.object(page);
            if (!image) {
                image = new QImage(m_document->render(page, (QSizeF(size) * ratio).toSize()));
                image->setDevicePixelRatio(ratio);
                m_pages.insert(page, image);
            }
            painter.drawImage(box.topLeft(), *image);
        }
    }

private:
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
        const int pages = m_document ? m_document->pageCount() : 0;
        const qint64 height = size.isEmpty() || pages == 0 ? 0 : 2LL * kMargin + qint64(pages) * (size.height() + kSpacing) - kSpacing;
        const int range = int(std::min<qint64>(std::numeric_limits<int>::max(), std::max<qint64>(0, height - viewport()->height())));
        verticalScrollBar()->setPageStep(viewport()->height());
        verticalScrollBar()->setRange(0, range);
    }

    std::shared_ptr<QPdfDocument> m_document;
    QSizeF m_pagePoints;
    QSize m_shownSize;
    QCache<int, QImage> m_pages;
};

// The document shown full-screen, its pages as wide as the window allows up to 900.
class PdfPreviewPage final : public QWidget {
public:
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
        barRow->addStretch(1);
        column->addWidget(bar);

        auto* body = new FilledBox(&AppPalette::canvas, this);
        auto* bodyRow = new QHBoxLayout(body);
        bodyRow->setContentsMargins(0, 0, 0, 0);
        m_view = new PdfPagesView(body);
        m_view->setObjectName(QStringLiteral("pdfPreview.view"));
        m_view->setMaximumWidth(900);
        m_view->setFrameShape(QFrame::NoFrame);
        m_status = new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 0.7, body);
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
        DeckPdfDocument document;
        try {
            // A page closed meanwhile stops the build at its next slice.
            const DeckPdfBuilder builder;
            auto building = builder.build(std::move(draft), options, [alive] { return alive.isAlive(); });
            document = co_await std::move(building);
        } catch (const std::exception& e) {
            if (alive) m_status->setText(QString::fromLatin1(pdf_export::kFailedPrefix) + QString::fromUtf8(e.what()));
            co_return;
        }
        if (!alive) co_return;
        // The document reads its own file, named here (and removed with the page). Writing it and
        // reading the document's structure take a while for a large deck: both run on a pool
        // thread (the reader guards itself with its own lock), and the document then comes to
        // this thread.
        if (!m_file.open()) {
            m_status->setText(QString::fromLatin1(pdf_export::kFailedPrefix) + m_file.errorString());
            co_return;
        }
        m_file.close();
        struct Opened {
            std::shared_ptr<QPdfDocument> document;
            QString error;
        };
        QThread* ui = thread();
        const auto open = [path = m_file.fileName(), bytes = std::move(document.bytes), ui]() -> Opened {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
                return {nullptr, QStringLiteral("Could not write %1: %2").arg(path, file.errorString())};
            }
            file.close();
            auto loaded = std::make_shared<QPdfDocument>();
            if (loaded->load(path) != QPdfDocument::Error::None) return {nullptr, QStringLiteral("The document could not be read back.")};
            loaded->moveToThread(ui);
            return {std::move(loaded), {}};
        };
        QFuture<Opened> opening = QtConcurrent::run(open);
        const Opened opened = co_await opening;
        if (!alive) co_return;
        if (!opened.document) {
            m_status->setText(QString::fromLatin1(pdf_export::kFailedPrefix) + opened.error);
            co_return;
        }
        m_view->setDocument(opened.document);
        m_status->hide();
        m_view->show();
    }

    LifetimeToken m_lifetime;
    PdfPagesView* m_view;
    ToneLabel* m_status;
    QTemporaryFile m_file{QDir::tempPath() + QStringLiteral("/tivorn_preview_XXXXXX.pdf")};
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
    // The file is written on a pool thread: a document of many pages takes a while to reach the disk.
    if (dialogError) {
        const auto fallback = [document] { return savePdfToDefaultLocations(document); };
        QFuture<std::optional<QString>> saving = QtConcurrent::run(fallback);
        const std::optional<QString> file = co_await saving;
        if (file) co_return PdfSaveResult{PdfSaveStatus::Saved, *file, {}};
        co_return PdfSaveResult{PdfSaveStatus::Failed, {}, *dialogError};
    }
    if (!chosen) co_return PdfSaveResult{PdfSaveStatus::Cancelled, {}, {}};
    const QString path = ensurePdfExtension(*chosen);
    const auto write = [path, bytes = document.bytes]() -> std::optional<QString> {
        try {
            writeWhole(path, bytes);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return std::nullopt;
    };
    QFuture<std::optional<QString>> writing = QtConcurrent::run(write);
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
