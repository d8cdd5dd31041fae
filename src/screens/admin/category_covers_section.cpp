#include "screens/admin/category_covers_section.h"

#include "screens/admin/admin_rules.h"

#include "models/app_config_overrides.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/deck_catalog.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/category_cover_service.h"
#include "services/deck_preview_service.h"
#include "services/generation_job_service.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/clamped_label.h"
#include "uikit/busy_spinner.h"
#include "uikit/card.h"
#include "uikit/dialog.h"
#include "uikit/flow_layout.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"
#include "widgets/section_card.h"
#include "uikit/tool_tip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace cr = cover_rules;

namespace {

QString errorText(const std::exception& e) { return admin_rules::errorLineText(e); }

// The progress chip "done / total".
ToneLabel* progressChip(QWidget* parent) {
    auto* chip = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().labelMedium, &AppPalette::ink, 0.8, parent));
    setThemedStyleSheet(chip, [=](const AppPalette& pal) {
        return QStringLiteral("border: 1px solid %1; border-radius: 12px; padding: 4px 10px;").arg(pal.line.name(QColor::HexArgb));
    });
    chip->setVisible(false);
    return chip;
}

void showProgress(QProgressBar* bar, ToneLabel* chip, bool running, const cr::RunControl& run) {
    bar->setVisible(running);
    if (running) {
        bar->setRange(0, run.total > 0 ? run.total : 0);
        if (run.total > 0) bar->setValue(run.done);
    }
    chip->setVisible(run.total > 0);
    chip->setFullText(cr::progressText(run.done, run.total));
}

// A 72 px rounded square: the image covering it, or a diagonal gradient while there is none.
class CoverThumb final : public QWidget {
public:
    CoverThumb(QPixmap pixmap, QWidget* parent) : QWidget(parent), m_pixmap(std::move(pixmap)) {
        setFixedSize(CategoryCoversSection::kThumbSize, CategoryCoversSection::kThumbSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(rect(), 12, 12);
        p.setClipPath(clip);
        if (!m_pixmap.isNull()) {
            const QPixmap scaled = m_pixmap.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            p.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
            return;
        }
        const auto pal = AppPaletteContext::palette(this);
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, AppPalette::withOpacity(pal.line, 0.6));
        gradient.setColorAt(1, pal.canvas);
        p.fillRect(rect(), gradient);
    }

private:
    QPixmap m_pixmap;
};

QLabel* statusPill(cr::CoverStatus status, QWidget* parent) {
    auto* pill = admin_widgets::plainText(new QLabel(cr::coverStatusLabel(status), parent));
    pill->setObjectName(QStringLiteral("admin.covers.status"));
    setThemedStyleSheet(pill, [status](const AppPalette& pal) {
        const QColor color = status == cr::CoverStatus::pending ? pal.gold : status == cr::CoverStatus::approved ? pal.teal : pal.coral;
        return QStringLiteral("QLabel { color: %1; border: 1px solid %1; background: %2; border-radius: 10px; "
                              "padding: 2px 8px; font-weight: 600; }")
            .arg(color.name(QColor::HexArgb), AppPalette::withOpacity(color, 0.12).name(QColor::HexArgb));
    });
    return pill;
}

QHBoxLayout* row(QVBoxLayout* column) {
    auto* h = new QHBoxLayout();
    h->setSpacing(12);
    column->addLayout(h);
    return h;
}

}  // namespace

CategoryCoversSection::CategoryCoversSection(AdminContext& context, QWidget* parent)
    : AdminConsoleSection(context, parent),
      m_previewRun(std::make_shared<cr::RunControl>()),
      m_coverRun(std::make_shared<cr::RunControl>()) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    // Deck preview images (the slot's heading stands above).
    {
        auto* h = row(v);
        m_previewButton = new BusyButton(QStringLiteral("Backfill previews"), QStringLiteral("auto_awesome"),
                                         QStringLiteral("Generating..."), ButtonVariant::kFilled, this);
        m_previewButton->setObjectName(QStringLiteral("admin.previews.backfill"));
        connect(m_previewButton, &QPushButton::clicked, this, [this] { detach(backfillPreviews(), "preview backfill"); });
        h->addWidget(m_previewButton);
        m_previewChip = progressChip(this);
        m_previewChip->setObjectName(QStringLiteral("admin.previews.progress"));
        h->addWidget(m_previewChip);
        h->addStretch(1);
        m_previewProgress = admin_widgets::thinProgressBar(this);
        v->addWidget(m_previewProgress);
        m_previewError = admin_widgets::errorLine(this);
        m_previewError->setObjectName(QStringLiteral("admin.previews.error"));
        v->addWidget(m_previewError);
    }

    v->addSpacing(8);
    v->addWidget(admin_widgets::subsectionHeader(
        QStringLiteral("Category cover images"),
        QStringLiteral("Set the visual style for category covers and generate candidates for review."), this));
    {
        FlowLayout* flow = nullptr;
        auto* styleRow = admin_widgets::controlsRow(this, &flow);
        admin_widgets::FieldOptions options;
        options.hint = QStringLiteral("cell-shaded art style with black edges...");
        options.minLines = 3;
        options.maxLines = 5;
        options.width = 460;
        flow->addWidget(admin_widgets::configTextField(QStringLiteral("Cover style prompt"), options, styleRow, nullptr, &m_style));
        m_style->setObjectName(QStringLiteral("admin.covers.style"));
        // The field shows the console's one copy of the prompt, which the configuration form
        // fills from the stored settings (also when they load later) and saves with its own.
        if (context.coverStylePrompt().isEmpty()) context.setCoverStylePrompt(ApiConfig::categoryCoverStylePrompt(), false);
        m_style->setPlainText(context.coverStylePrompt());
        connect(m_style, &QPlainTextEdit::textChanged, this, [this] {
            if (!m_fillingStyle) this->context().setCoverStylePrompt(m_style->toPlainText(), true);
        });
        connect(&context, &AdminContext::sharedConfigChanged, this, [this] {
            const QString prompt = this->context().coverStylePrompt();
            if (m_style->toPlainText() == prompt) return;
            m_fillingStyle = true;
            m_style->setPlainText(prompt);
            m_fillingStyle = false;
        });
        m_styleButton = new BusyButton(QStringLiteral("Save style"), QStringLiteral("save"), QStringLiteral("Saving..."),
                                       ButtonVariant::kFilled, styleRow);
        m_styleButton->setObjectName(QStringLiteral("admin.covers.saveStyle"));
        connect(m_styleButton, &QPushButton::clicked, this, [this] { detach(saveStyle(), "cover style save"); });
        flow->addWidget(m_styleButton);
        v->addWidget(styleRow);

        FlowLayout* runFlow = nullptr;
        auto* runRow = admin_widgets::controlsRow(this, &runFlow);
        auto* switchBox = new QWidget(runRow);
        auto* sh = new QHBoxLayout(switchBox);
        sh->setContentsMargins(0, 0, 0, 0);
        sh->setSpacing(8);
        m_onlyMissing = new ToggleSwitch(switchBox);
        m_onlyMissing->setObjectName(QStringLiteral("admin.covers.onlyMissing"));
        m_onlyMissing->setChecked(true);
        connect(m_onlyMissing, &ToggleSwitch::toggled, this, [this](bool on) { m_coverRun->onlyMissing = on; });
        sh->addWidget(m_onlyMissing);
        sh->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Only missing covers"), AppTheme::type().bodyMedium, &AppPalette::ink, 0.9, switchBox)));
        runFlow->addWidget(switchBox);
        m_coverButton = new BusyButton(QStringLiteral("Generate candidates"), QStringLiteral("auto_awesome"),
                                       QStringLiteral("Generating..."), ButtonVariant::kFilled, runRow);
        m_coverButton->setObjectName(QStringLiteral("admin.covers.generate"));
        connect(m_coverButton, &QPushButton::clicked, this, [this] { detach(backfillCovers(), "cover backfill"); });
        runFlow->addWidget(m_coverButton);
        auto* stop = themedButton(QStringLiteral("Stop"), ButtonVariant::kOutlined, QStringLiteral("admin.covers.stop"),
                                  QStringLiteral("stop"), runRow);
        connect(stop, &QPushButton::clicked, this, [this] { cancelCoverBackfill(); });
        m_stopButton = stop;
        runFlow->addWidget(stop);
        m_coverChip = progressChip(runRow);
        m_coverChip->setObjectName(QStringLiteral("admin.covers.progress"));
        runFlow->addWidget(m_coverChip);
        v->addWidget(runRow);
        m_coverProgress = admin_widgets::thinProgressBar(this);
        v->addWidget(m_coverProgress);
        m_styleError = admin_widgets::errorLine(this);
        m_styleError->setObjectName(QStringLiteral("admin.covers.styleError"));
        v->addWidget(m_styleError);
        m_coverError = admin_widgets::errorLine(this);
        m_coverError->setObjectName(QStringLiteral("admin.covers.error"));
        v->addWidget(m_coverError);
    }

    {
        auto* h = row(v);
        h->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Review covers"), AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, this)), 1);
        m_loadButton = new BusyButton(QStringLiteral("Load"), QStringLiteral("refresh"), QStringLiteral("Loading..."),
                                      ButtonVariant::kOutlined, this);
        m_loadButton->setObjectName(QStringLiteral("admin.covers.load"));
        connect(m_loadButton, &QPushButton::clicked, this, [this] { detach(loadReview(), "cover review load"); });
        h->addWidget(m_loadButton);
        m_reviewErrorLine = admin_widgets::errorLine(this);
        m_reviewErrorLine->setObjectName(QStringLiteral("admin.covers.reviewError"));
        v->addWidget(m_reviewErrorLine);
        m_reviewProgress = admin_widgets::thinProgressBar(this);
        v->addWidget(m_reviewProgress);

        m_reviewList = new QWidget;
        m_reviewList->setObjectName(QStringLiteral("admin.covers.list"));
        m_reviewLayout = new QVBoxLayout(m_reviewList);
        m_reviewLayout->setContentsMargins(0, 0, 6, 0);
        m_reviewLayout->setSpacing(10);
        auto* scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("admin.covers.review"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(m_reviewList);
        scroll->setFixedHeight(kReviewHeight);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        m_reviewList->setAutoFillBackground(false);
        m_reviewBox = scroll;
        v->addWidget(m_reviewBox);
    }
    refresh();
}

CategoryCoversSection::~CategoryCoversSection() {
    m_previewRun->alive = false;
    m_coverRun->alive = false;
    m_lifetime.end();
}

void CategoryCoversSection::refresh() {
    m_previewButton->setBusy(m_previewRunning);
    showProgress(m_previewProgress, m_previewChip, m_previewRunning, *m_previewRun);
    admin_widgets::setErrorText(m_previewError, m_previewMessage);
    m_styleButton->setBusy(m_styleSaving);
    m_coverButton->setBusy(m_coverRunning);
    m_stopButton->setEnabled(m_coverRunning);
    showProgress(m_coverProgress, m_coverChip, m_coverRunning, *m_coverRun);
    admin_widgets::setErrorText(m_styleError, m_styleMessage);
    admin_widgets::setErrorText(m_coverError, m_coverMessage);
    m_loadButton->setBusy(m_reviewLoading);
    admin_widgets::setErrorText(m_reviewErrorLine, m_reviewError);
    m_reviewProgress->setVisible(m_reviewLoading);
    m_reviewBox->setVisible(!m_targets.isEmpty());
}

QCoro::Task<QList<DeckSummary>> CategoryCoversSection::runDecks() {
    DeckCatalog& catalog = context().catalog();
    const auto publicDecks = co_await catalog.fetchAll(DeckRemoteFilter::Public);
    QList<DeckSummary> shared;
    if (context().userId()) shared = co_await catalog.fetchAll(DeckRemoteFilter::Shared);
    co_return cr::runDecks(publicDecks, shared);
}

QCoro::Task<> CategoryCoversSection::backfillPreviews() {
    if (m_previewRunning) co_return;
    if (!context().deckService()) {
        context().showMessage(QStringLiteral("Connect Supabase to generate previews."));
        co_return;
    }
    const auto userId = context().userId();
    if (!userId) {
        context().showMessage(QStringLiteral("Sign in to queue preview jobs."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    auto run = m_previewRun;
    m_previewRunning = true;
    m_previewMessage.reset();
    run->done = 0;
    run->total = 0;
    refresh();
    try {
        const auto decks = co_await runDecks();
        if (!guard) co_return;
        run->total = int(decks.size());
        refresh();
        GenerationJobService* jobs = context().jobService();
        cr::PreviewRunCalls calls;
        calls.hasPreview = [](DeckSummary deck) { return DeckPreviewService::instance().ensurePreviewMeta(std::move(deck)); };
        calls.enqueue = [jobs, user = *userId](DeckSummary deck) -> QCoro::Task<> {
            try {
                co_await jobs->enqueueJob(jobrequest::deckPreview(deck.deckId), user, deck.deckId, jobtype::deckPreview);
            } catch (const std::exception& error) {
                // A deck whose preview is queued already counts as queued; the run goes on.
                if (!GenerationJobService::isAlreadyQueued(error)) throw;
            }
        };
        calls.progressed = [this, guard] {
            if (guard) refresh();
        };
        co_await cr::runPreviewBackfill(decks, calls, run);
    } catch (const std::exception& e) {
        if (guard) m_previewMessage = errorText(e);
    }
    if (!guard) co_return;
    m_previewRunning = false;
    refresh();
}

QCoro::Task<> CategoryCoversSection::backfillCovers() {
    if (m_coverRunning) co_return;
    if (!context().deckService()) {
        context().showMessage(QStringLiteral("Connect Supabase to generate category covers."));
        co_return;
    }
    if (ApiConfig::openAiKey().value_or(QString()).isEmpty()) {
        context().showMessage(QStringLiteral("Add an OpenAI API key to generate category covers."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    auto run = m_coverRun;
    m_coverRunning = true;
    m_coverMessage.reset();
    run->done = 0;
    run->total = 0;
    run->cancelRequested = false;
    run->onlyMissing = m_onlyMissing->isChecked();
    refresh();
    try {
        const auto targets = cr::buildTargets(co_await runDecks());
        if (!guard) co_return;
        run->total = int(targets.size());
        refresh();
        auto& covers = CategoryCoverService::instance();
        cr::CoverRunCalls calls;
        calls.hasCover = [&covers](QString path, QString name) { return covers.hasCover(std::move(path), std::move(name)); };
        calls.hasCandidate = [&covers](QString path, QString name) { return covers.hasCandidate(std::move(path), std::move(name)); };
        calls.generate = [&covers](QString path, QString name) { return covers.generateCandidate(std::move(path), std::move(name)); };
        calls.stored = [this, guard](const cr::CoverTarget& target, const CategoryCoverCandidate& candidate) {
            if (!guard) return;
            m_candidates.insert(cr::coverKey(target), candidate);
            m_thumbs.remove(QStringLiteral("c:") + cr::coverKey(target));
            m_thumbRequests.remove(QStringLiteral("c:") + cr::coverKey(target));
            rebuildReview();
        };
        calls.progressed = [this, guard] {
            if (guard) refresh();
        };
        co_await cr::runCoverBackfill(targets, calls, run);
    } catch (const std::exception& e) {
        if (guard) m_coverMessage = errorText(e);
    }
    if (!guard) co_return;
    m_coverRunning = false;
    refresh();
}

void CategoryCoversSection::cancelCoverBackfill() {
    if (!m_coverRunning) return;
    m_coverRun->cancelRequested = true;
    context().showMessage(QStringLiteral("Category cover backfill canceled."));
}

QCoro::Task<> CategoryCoversSection::loadReview() {
    if (m_reviewLoading) co_return;
    if (!context().deckService()) {
        context().showMessage(QStringLiteral("Connect Supabase to load category covers."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    m_reviewLoading = true;
    m_reviewError.reset();
    refresh();
    try {
        const auto targets = cr::buildTargets(co_await runDecks());
        if (!guard) co_return;
        SupabaseClient* client = context().backendClient();
        const auto coverRows = co_await cr::fetchAllRows(client, ApiConfig::supabaseCategoryCoversTable(),
                                                         QStringLiteral("category_key"), QStringLiteral("category_key"));
        if (!guard) co_return;
        const auto candidateRows = co_await cr::fetchAllRows(client, ApiConfig::supabaseCategoryCoverCandidatesTable(),
                                                             QStringLiteral("*"), QStringLiteral("category_key"));
        if (!guard) co_return;
        QSet<QString> approved;
        for (const auto& r : coverRows) {
            if (auto key = json::text(json::at(r, "category_key")); key && !key->isEmpty()) approved.insert(*key);
        }
        QHash<QString, CategoryCoverCandidate> candidates;
        for (const auto& r : candidateRows) {
            auto candidate = CategoryCoverCandidate::fromJson(r);
            if (!candidate.categoryKey.isEmpty()) candidates.insert(candidate.categoryKey, candidate);
        }
        m_targets = targets;
        m_approvedKeys = approved;
        m_candidates = candidates;
        m_thumbs.clear();
        m_thumbRequests.clear();
        rebuildReview();
    } catch (const std::exception& e) {
        if (guard) m_reviewError = errorText(e);
    }
    if (!guard) co_return;
    m_reviewLoading = false;
    refresh();
}

QCoro::Task<> CategoryCoversSection::saveStyle() {
    if (m_styleSaving) co_return;
    if (!ApiConfig::hasSupabase()) {
        context().showMessage(QStringLiteral("Connect Supabase to update cover styles."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    m_styleSaving = true;
    m_styleMessage.reset();
    refresh();
    try {
        auto& store = AppConfigStore::instance();
        co_await store.ensureLoaded();
        if (!guard) co_return;
        // The store writes nothing while it reloads; saying "updated" then would be false.
        if (store.isLoading().value()) throw std::runtime_error("The configuration is reloading; save the style again.");
        const QString typed = m_style->toPlainText().trimmed();
        const auto prompt = typed.isEmpty() ? std::nullopt : std::optional<QString>(typed);
        co_await store.update(store.overrides().value().copyWith(prompt));
        if (!guard) co_return;
        context().markConfigFormSaved();
        context().showMessage(QStringLiteral("Category cover style updated."));
    } catch (const std::exception& e) {
        if (guard) m_styleMessage = errorText(e);
    }
    if (!guard) co_return;
    m_styleSaving = false;
    refresh();
}

QCoro::Task<> CategoryCoversSection::rowAction(cr::CoverTarget target, RowAction action) {
    const QString key = cr::coverKey(target);
    if (m_busyKeys.contains(key)) co_return;
    const auto guard = m_lifetime.guard();
    m_busyKeys.insert(key);
    rebuildReview();
    auto& covers = CategoryCoverService::instance();
    try {
        switch (action) {
        case RowAction::generate: {
            const auto candidate = co_await covers.generateCandidate(target.categoryPath, target.displayName);
            if (!guard) co_return;
            if (candidate) {
                m_candidates.insert(key, *candidate);
                m_thumbs.remove(QStringLiteral("c:") + key);
                m_thumbRequests.remove(QStringLiteral("c:") + key);
            } else {
                context().showMessage(QStringLiteral("Failed to generate cover."));
            }
            break;
        }
        case RowAction::approve: {
            const auto cover = co_await covers.approveCandidate(target.categoryPath, target.displayName);
            if (!guard) co_return;
            if (cover) {
                m_candidates.remove(key);
                m_approvedKeys.insert(key);
                m_thumbs.remove(QStringLiteral("a:") + key);
                m_thumbRequests.remove(QStringLiteral("a:") + key);
            } else {
                context().showMessage(QStringLiteral("No candidate to approve."));
            }
            break;
        }
        case RowAction::reject:
            co_await covers.deleteCandidate(target.categoryPath, target.displayName);
            if (!guard) co_return;
            m_candidates.remove(key);
            break;
        }
    } catch (const std::exception& e) {
        // The row keeps its previous state; the failure is only logged.
        qWarning("category cover action failed: %s", e.what());
    }
    if (!guard) co_return;
    m_busyKeys.remove(key);
    rebuildReview();
}

void CategoryCoversSection::rebuildReview() {
    while (auto* item = m_reviewLayout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const auto& target : m_targets) m_reviewLayout->addWidget(reviewRow(target));
    m_reviewLayout->addStretch(1);
    refresh();
}

void CategoryCoversSection::requestThumb(const cr::CoverTarget& target, bool candidate) {
    const QString id = (candidate ? QStringLiteral("c:") : QStringLiteral("a:")) + cr::coverKey(target);
    if (m_thumbRequests.contains(id)) return;
    m_thumbRequests.insert(id);
    // The values travel as parameters, which the coroutine keeps: a lambda's captures would be
    // gone with the lambda once the first wait suspends it.
    auto load = [](CategoryCoversSection* self, LifetimeToken::Guard guard, cr::CoverTarget target, bool candidate,
                   QString id) -> QCoro::Task<> {
        auto& covers = CategoryCoverService::instance();
        std::optional<QByteArray> bytes;
        try {
            // One wait per statement: GCC 12 destroys the result of a wait inside a conditional
            // expression twice, which freed the picture the service keeps.
            if (candidate) bytes = co_await covers.loadCandidateBytes(target.categoryPath, target.displayName);
            else bytes = co_await covers.loadCoverBytes(target.categoryPath, target.displayName, false);
        } catch (const std::exception& e) {
            qWarning("category cover thumbnail failed: %s", e.what());
        }
        if (!guard || !bytes) co_return;
        QPixmap pixmap;
        if (!pixmap.loadFromData(*bytes)) co_return;
        self->m_thumbs.insert(id, pixmap);
        // A thumbnail held in memory arrives while the rows are still being built: rebuilding
        // them from inside that loop would list rows twice.
        QMetaObject::invokeMethod(self, [self] { self->rebuildReview(); }, Qt::QueuedConnection);
    };
    detach(load(this, m_lifetime.guard(), target, candidate, id), "cover thumbnail");
}

QWidget* CategoryCoversSection::reviewRow(const cr::CoverTarget& target) {
    const QString key = cr::coverKey(target);
    const auto candidate = m_candidates.contains(key) ? std::optional(m_candidates.value(key)) : std::nullopt;
    const bool approved = m_approvedKeys.contains(key);
    const bool busy = m_busyKeys.contains(key);

    auto* card = new Card;
    card->setObjectName(QStringLiteral("admin.covers.row"));
    card->setProperty("coverKey", key);
    card->setBorder(true);
    card->setRadius(14);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(12);

    const QString thumbId = (candidate ? QStringLiteral("c:") : QStringLiteral("a:")) + key;
    if (candidate || approved) requestThumb(target, candidate.has_value());
    h->addWidget(new CoverThumb(m_thumbs.value(thumbId), card), 0, Qt::AlignVCenter);

    auto* middle = new QVBoxLayout();
    middle->setSpacing(6);
    // At most two lines, cut with an ellipsis.
    auto* title = new ClampedLabel(target.categoryPath, 2, card);
    title->setObjectName(QStringLiteral("admin.covers.title"));
    QFont f = title->font();
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    middle->addWidget(title);
    auto* statusLine = new QHBoxLayout();
    statusLine->setSpacing(8);
    statusLine->addWidget(statusPill(cr::coverStatus(candidate.has_value(), approved), card));
    const QString prompt = candidate ? candidate->prompt.value_or(QString()) : QString();
    if (!prompt.isEmpty()) {
        auto* promptButton = new QPushButton(card);
        promptButton->setObjectName(QStringLiteral("admin.covers.prompt"));
        promptButton->setFlat(true);
        promptButton->setCursor(Qt::PointingHandCursor);
        tool_tip::setPlain(promptButton, prompt);
        promptButton->setText(QFontMetrics(promptButton->font()).elidedText(prompt.simplified(), Qt::ElideRight, 260));
        setThemedStyleSheet(promptButton, [=](const AppPalette& pal) {
            return QStringLiteral("QPushButton { border: none; text-align: left; color: %1; }")
                .arg(AppPalette::withOpacity(pal.ink, 0.6).name(QColor::HexArgb));
        });
        connect(promptButton, &QPushButton::clicked, this, [this, prompt] {
            auto* dialog = new Dialog(QStringLiteral("Prompt"));
            auto* text = new QPlainTextEdit;
            text->setReadOnly(true);
            text->setPlainText(prompt);
            text->setMinimumSize(420, 200);
            dialog->setContent(text);
            dialog->addCloseButton(QStringLiteral("Close"), ButtonVariant::kText);
            dialog->open(this);
        });
        statusLine->addWidget(promptButton, 1);
    } else {
        statusLine->addStretch(1);
    }
    middle->addLayout(statusLine);
    h->addLayout(middle, 1);

    if (busy) {
        h->addWidget(new BusySpinner(20, 2.5, card), 0, Qt::AlignVCenter);
    } else if (!candidate) {
        auto* generate = themedButton(approved ? QStringLiteral("Regenerate") : QStringLiteral("Generate"),
                                      ButtonVariant::kOutlined, QStringLiteral("admin.covers.rowGenerate"), {}, card);
        connect(generate, &QPushButton::clicked, this, [this, target] { detach(rowAction(target, RowAction::generate), "cover generate"); });
        h->addWidget(generate, 0, Qt::AlignVCenter);
    } else {
        auto* buttons = new QVBoxLayout();
        buttons->setSpacing(6);
        auto* approve = themedButton(QStringLiteral("Approve"), ButtonVariant::kFilled, QStringLiteral("admin.covers.rowApprove"), {}, card);
        auto* reject = themedButton(QStringLiteral("Reject"), ButtonVariant::kOutlined, QStringLiteral("admin.covers.rowReject"), {}, card);
        connect(approve, &QPushButton::clicked, this, [this, target] { detach(rowAction(target, RowAction::approve), "cover approve"); });
        connect(reject, &QPushButton::clicked, this, [this, target] { detach(rowAction(target, RowAction::reject), "cover reject"); });
        buttons->addWidget(approve);
        buttons->addWidget(reject);
        h->addLayout(buttons);
    }
    return card;
}
