#include "screens/admin/backend_settings_form.h"

#include "screens/admin/admin_context.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/language_operations.h"
#include "services/backend_settings_store.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace backend_settings_form {

namespace {

qint64 BackendSettings::*numberField(Number number) {
    switch (number) {
    case Number::minInstances: return &BackendSettings::workerMinInstances;
    case Number::maxInstances: return &BackendSettings::workerMaxInstances;
    case Number::idleShutdown: return &BackendSettings::workerIdleShutdownMinutes;
    case Number::cooldown: return &BackendSettings::workerCooldownSeconds;
    case Number::parallelJobs: return &BackendSettings::workerMaxParallelJobs;
    case Number::inflightImages: return &BackendSettings::workerMaxInflightImages;
    case Number::inflightAudio: return &BackendSettings::workerMaxInflightAudio;
    case Number::inflightText: return &BackendSettings::workerMaxInflightText;
    case Number::inflightTotal: return &BackendSettings::workerMaxInflightRequestsTotal;
    }
    return &BackendSettings::workerMinInstances;
}

}  // namespace

QString checkLabel(Number number) {
    switch (number) {
    case Number::minInstances: return QStringLiteral("Min instances");
    case Number::maxInstances: return QStringLiteral("Max instances");
    case Number::idleShutdown: return QStringLiteral("Idle shutdown minutes");
    case Number::cooldown: return QStringLiteral("Cooldown seconds");
    case Number::parallelJobs: return QStringLiteral("Parallel jobs");
    case Number::inflightImages: return QStringLiteral("Inflight images");
    case Number::inflightAudio: return QStringLiteral("Inflight audio");
    case Number::inflightText: return QStringLiteral("Inflight text");
    case Number::inflightTotal: return QStringLiteral("Inflight total");
    }
    return {};
}

QString fieldLabel(Number number) {
    switch (number) {
    case Number::idleShutdown: return QStringLiteral("Idle shutdown (min)");
    case Number::cooldown: return QStringLiteral("Cooldown (sec)");
    default: return checkLabel(number);
    }
}

Values fromSettings(const BackendSettings& settings) {
    Values values;
    values.languages = settings.masterLanguageTargets.join(QStringLiteral(", "));
    values.startOnQueue = settings.workerStartOnQueue;
    values.backfillEnabled = settings.masterLanguageBackfillEnabled;
    values.backfillAuto = settings.masterLanguageBackfillAuto;
    values.backfillAudio = settings.masterLanguageBackfillAudio;
    for (int i = 0; i < kNumberCount; ++i) values.numbers[i] = QString::number(settings.*numberField(Number(i)));
    return values;
}

Values withRecommendedDefaults(Values values) {
    const BackendSettings defaults;
    for (int i = 0; i < kNumberCount; ++i) values.numbers[i] = QString::number(defaults.*numberField(Number(i)));
    values.startOnQueue = defaults.workerStartOnQueue;
    return values;
}

ApplyPlan planApply(const BackendSettings& base, const Values& values) {
    ApplyPlan plan{base, {}};
    BackendSettings& s = plan.settings;
    for (int i = 0; i < kNumberCount; ++i) {
        const QString label = checkLabel(Number(i));
        const auto read = admin_rules::readIntField(values.numbers[i], label);
        if (!read) continue;
        // Any 64-bit whole number is written as typed, zero and negative ones too; one past that
        // range is no whole number the reader accepts.
        s.*numberField(Number(i)) = *read;
    }
    s.masterLanguageTargets = language_operations::parseLanguageTargets(values.languages);
    s.workerStartOnQueue = values.startOnQueue;
    s.masterLanguageBackfillEnabled = values.backfillEnabled;
    s.masterLanguageBackfillAuto = values.backfillAuto;
    s.masterLanguageBackfillAudio = values.backfillAudio;
    const QStringList added = language_operations::diffAddedLanguages(base.masterLanguageTargets, s.masterLanguageTargets);
    if (s.masterLanguageBackfillAuto && s.masterLanguageBackfillEnabled) plan.backfillTargets = added;
    return plan;
}

}  // namespace backend_settings_form

using namespace backend_settings_form;

namespace {

QWidget* switchRow(const QString& icon, const QString& title, const QString& description, const QString& name,
                   QWidget* parent, ToggleSwitch** toggle) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(12);
    auto* iconLabel = admin_widgets::plainText(new QLabel(row));
    Icons::setName(iconLabel, icon);
    followTheme(iconLabel, "themeRule.pixmap", [iconLabel, icon](const AppPalette& pal) { iconLabel->setPixmap(Icons::pixmap(icon, pal.ink, 20)); });
    h->addWidget(iconLabel, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(admin_widgets::plainText(new ToneLabel(title, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, row)));
    auto* line = admin_widgets::plainText(new ToneLabel(description, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row));
    line->setElided(true);
    texts->addWidget(line);
    h->addLayout(texts, 1);
    *toggle = new ToggleSwitch(row);
    (*toggle)->setObjectName(QStringLiteral("admin.backend.") + name);
    (*toggle)->setAccessibleName(title);
    h->addWidget(*toggle);
    return row;
}

}  // namespace

BackendSettingsForm::BackendSettingsForm(AdminContext& context, QWidget* parent)
    : QWidget(parent), m_context(context), m_store(BackendSettingsStore::instance()) {
    setObjectName(QStringLiteral("admin.backend.settings"));
    setAttribute(Qt::WA_StyledBackground, true);
    const auto pal = AppPaletteContext::palette(parent);
    setThemedStyleSheet(this, [](const AppPalette& pal) {
        return QStringLiteral("QWidget#admin\\.backend\\.settings { background: %1; border: 1px solid %2; border-radius: 16px; }")
            .arg(pal.canvas.name(QColor::HexArgb), pal.line.name(QColor::HexArgb));
    });
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(14, 12, 14, 12);
    v->setSpacing(8);

    v->addWidget(switchRow(QStringLiteral("cloud"), QStringLiteral("Disable cloud backend"),
                           QStringLiteral("Temporarily force all generations to run locally."), QStringLiteral("generationDisabled"),
                           this, &m_generationDisabled));
    v->addWidget(switchRow(QStringLiteral("monitor_heart"), QStringLiteral("Disable worker control"),
                           QStringLiteral("Stops start/stop/status calls to Fly. Use when running a local worker."),
                           QStringLiteral("workerControlDisabled"), this, &m_workerControlDisabled));
    v->addWidget(switchRow(QStringLiteral("graphic_eq"), QStringLiteral("Disable audio generation"),
                           QStringLiteral("Forces all new decks to skip audio."), QStringLiteral("audioDisabled"), this,
                           &m_audioDisabled));

    v->addWidget(admin_widgets::subsectionHeader(QStringLiteral("Master language backfill"),
                                                 QStringLiteral("Generate text/audio variants for supported languages."), this));
    admin_widgets::FieldOptions languageOptions;
    languageOptions.width = 360;
    languageOptions.maxLines = 2;
    v->addWidget(admin_widgets::configTextField(QStringLiteral("Supported languages (comma-separated)"), languageOptions, this,
                                                nullptr, &m_languages));
    m_languages->setObjectName(QStringLiteral("admin.backend.languages"));
    v->addWidget(switchRow(QStringLiteral("translate"), QStringLiteral("Enable language backfill"),
                           QStringLiteral("Allows the worker to generate missing language variants."), QStringLiteral("backfillEnabled"),
                           this, &m_backfillEnabled));
    v->addWidget(switchRow(QStringLiteral("bolt"), QStringLiteral("Auto-run on language changes"),
                           QStringLiteral("Queues a backfill job when new languages are added."), QStringLiteral("backfillAuto"), this,
                           &m_backfillAuto));
    v->addWidget(switchRow(QStringLiteral("graphic_eq"), QStringLiteral("Generate audio variants"),
                           QStringLiteral("Adds audio for each new language when supported."), QStringLiteral("backfillAudio"), this,
                           &m_backfillAudio));
    v->addWidget(switchRow(QStringLiteral("cloud"), QStringLiteral("Force cloud backend for everyone"),
                           QStringLiteral("All generations use the backend worker."), QStringLiteral("forceBackend"), this,
                           &m_forceBackend));
    v->addWidget(switchRow(QStringLiteral("person"), QStringLiteral("Allow user backend generation"),
                           QStringLiteral("Permits selected users to run cloud generations."), QStringLiteral("allowUserBackend"), this,
                           &m_allowUserBackend));
    v->addWidget(switchRow(QStringLiteral("tune"), QStringLiteral("Auto-manage worker"),
                           QStringLiteral("Starts and stops workers based on queue depth."), QStringLiteral("autoManage"), this,
                           &m_autoManage));
    v->addWidget(switchRow(QStringLiteral("play_arrow"), QStringLiteral("Start on queued jobs"),
                           QStringLiteral("Auto-start the worker when jobs enter the queue."), QStringLiteral("startOnQueue"), this,
                           &m_startOnQueue));

    const auto numberRow = [&](std::initializer_list<std::pair<Number, int>> fields) {
        FlowLayout* flow = nullptr;
        auto* row = admin_widgets::controlsRow(this, &flow);
        for (const auto& [number, width] : fields) {
            admin_widgets::FieldOptions options;
            options.width = width;
            QLineEdit* edit = nullptr;
            flow->addWidget(admin_widgets::configTextField(fieldLabel(number), options, row, &edit));
            edit->setObjectName(QStringLiteral("admin.backend.number.%1").arg(static_cast<int>(number)));
            edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
            m_numbers[static_cast<int>(number)] = edit;
        }
        v->addWidget(row);
    };
    numberRow({{Number::minInstances, 160}, {Number::maxInstances, 160}, {Number::idleShutdown, 170}, {Number::cooldown, 160}});
    numberRow({{Number::parallelJobs, 160},
               {Number::inflightText, 160},
               {Number::inflightImages, 170},
               {Number::inflightAudio, 170},
               {Number::inflightTotal, 160}});

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_apply = new QPushButton(Icons::icon(QStringLiteral("save"), pal.ink, 18), QStringLiteral("Apply worker settings"), this);
    m_apply->setObjectName(QStringLiteral("admin.backend.apply"));
    m_apply->setProperty("variant", "outlined");
    connect(m_apply, &QPushButton::clicked, this, [this] { detach(save(), "worker settings save"); });
    buttons->addWidget(m_apply);
    m_defaults = new QPushButton(Icons::icon(QStringLiteral("refresh"), pal.teal, 18), QStringLiteral("Use recommended defaults"), this);
    m_defaults->setObjectName(QStringLiteral("admin.backend.defaults"));
    m_defaults->setProperty("variant", "text");
    connect(m_defaults, &QPushButton::clicked, this, [this] { applyRecommendedDefaults(); });
    buttons->addWidget(m_defaults);
    buttons->addStretch(1);
    v->addLayout(buttons);

    // Stored switches move only when the store publishes the row read back.
    const auto stored = [this](ToggleSwitch* toggle, auto changesFor) {
        connect(toggle, &QAbstractButton::clicked, this, [this, changesFor](bool on) { flipStored(changesFor(on)); });
    };
    stored(m_generationDisabled, [](bool on) { return BackendSettings::Changes{.backendGenerationDisabled = on}; });
    stored(m_workerControlDisabled, [](bool on) { return BackendSettings::Changes{.backendWorkerControlDisabled = on}; });
    stored(m_audioDisabled, [](bool on) { return BackendSettings::Changes{.audioGenerationDisabled = on}; });
    stored(m_forceBackend, [](bool on) { return BackendSettings::Changes{.forceBackendGeneration = on}; });
    stored(m_allowUserBackend, [](bool on) { return BackendSettings::Changes{.allowUserBackendGeneration = on}; });
    stored(m_autoManage, [](bool on) { return BackendSettings::Changes{.autoManageWorker = on}; });
    connect(m_backfillEnabled, &QAbstractButton::clicked, this, [this](bool on) {
        flipLanguageSwitch(on, &Values::backfillEnabled, {.masterLanguageBackfillEnabled = on});
    });
    connect(m_backfillAuto, &QAbstractButton::clicked, this,
            [this](bool on) { flipLanguageSwitch(on, &Values::backfillAuto, {.masterLanguageBackfillAuto = on}); });
    connect(m_backfillAudio, &QAbstractButton::clicked, this,
            [this](bool on) { flipLanguageSwitch(on, &Values::backfillAudio, {.masterLanguageBackfillAudio = on}); });
    connect(m_startOnQueue, &QAbstractButton::clicked, this, [this](bool on) {
        m_form.startOnQueue = on;
        m_dirty = true;
        refresh();
    });

    for (auto* edit : m_numbers) connect(edit, &QLineEdit::textChanged, this, &BackendSettingsForm::markDirty);
    connect(m_languages, &QPlainTextEdit::textChanged, this, &BackendSettingsForm::markDirty);

    connect(&m_store.settings(), &ObservableSignal::changed, this, &BackendSettingsForm::handleStoreSettings);
    connect(&m_store.isLoading(), &ObservableSignal::changed, this, &BackendSettingsForm::refresh);
    connect(&m_store.error(), &ObservableSignal::changed, this, &BackendSettingsForm::refresh);
    fill(m_store.settings().value(), false);
    refresh();
}

BackendSettingsForm::~BackendSettingsForm() { m_lifetime.end(); }

Values BackendSettingsForm::values() const {
    Values out = m_form;
    out.languages = m_languages->toPlainText();
    for (int i = 0; i < kNumberCount; ++i) out.numbers[i] = m_numbers[i]->text();
    return out;
}

void BackendSettingsForm::fill(const BackendSettings& settings, bool notify) {
    m_applying = true;
    m_form = fromSettings(settings);
    for (int i = 0; i < kNumberCount; ++i) m_numbers[i]->setText(m_form.numbers[i]);
    if (m_languages->toPlainText() != m_form.languages) m_languages->setPlainText(m_form.languages);
    m_dirty = false;
    m_applying = false;
    if (notify) refresh();
}

void BackendSettingsForm::markDirty() {
    if (m_applying || m_dirty) return;
    m_dirty = true;
    refresh();
}

void BackendSettingsForm::handleStoreSettings() {
    if (!m_dirty) fill(m_store.settings().value(), false);
    refresh();
}

void BackendSettingsForm::refresh() {
    const BackendSettings& stored = m_store.settings().value();
    const bool loading = m_store.isLoading().value();
    const auto set = [loading](ToggleSwitch* toggle, bool on, bool enabled = true) {
        toggle->setChecked(on);
        toggle->setEnabled(!loading && enabled);
    };
    set(m_generationDisabled, stored.backendGenerationDisabled);
    set(m_workerControlDisabled, stored.backendWorkerControlDisabled);
    set(m_audioDisabled, stored.audioGenerationDisabled);
    set(m_backfillEnabled, m_form.backfillEnabled);
    set(m_backfillAuto, m_form.backfillAuto, m_form.backfillEnabled);
    set(m_backfillAudio, m_form.backfillAudio);
    set(m_forceBackend, stored.forceBackendGeneration);
    set(m_allowUserBackend, stored.allowUserBackendGeneration);
    set(m_autoManage, stored.autoManageWorker);
    set(m_startOnQueue, m_form.startOnQueue, !stored.backendGenerationDisabled && !stored.backendWorkerControlDisabled);
    m_apply->setVisible(m_dirty);
    m_apply->setEnabled(!loading);
    m_defaults->setEnabled(!loading);
    emit storeStateChanged();
}

QCoro::Task<bool> BackendSettingsForm::updateSettings(BackendSettings settings) {
    const auto guard = m_lifetime.guard();
    try {
        co_await m_store.update(std::move(settings));
        co_return true;
    } catch (const std::exception& e) {
        if (guard) m_context.showMessage(failureMessage(QString::fromUtf8(e.what())));
        co_return false;
    }
}

void BackendSettingsForm::flipStored(BackendSettings::Changes changes) {
    const BackendSettings next = m_store.settings().value().copyWith(changes);
    refresh();  // back to the stored position until the store publishes the row read back
    detach(updateSettings(next), "backend setting write");
}

void BackendSettingsForm::flipLanguageSwitch(bool on, bool Values::*field, BackendSettings::Changes changes) {
    m_form.*field = on;
    refresh();
    detach(updateSettings(m_store.settings().value().copyWith(changes)), "backend setting write");
}

QCoro::Task<> BackendSettingsForm::save() {
    if (m_store.isLoading().value()) co_return;
    const BackendSettings base = m_store.settings().value();
    ApplyPlan plan;
    try {
        plan = planApply(base, values());
    } catch (const AdminFormatError& e) {
        m_context.showMessage(QString::fromUtf8(e.what()));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const bool written = co_await updateSettings(plan.settings);
    if (!guard || !written) co_return;
    if (!plan.backfillTargets.isEmpty()) m_context.queueLanguageBackfill(plan.backfillTargets);
    m_dirty = false;
    refresh();
    m_context.showMessage(QStringLiteral("Worker settings updated."));
}

void BackendSettingsForm::applyRecommendedDefaults() {
    const Values next = withRecommendedDefaults(values());
    m_applying = true;
    for (int i = 0; i < kNumberCount; ++i) m_numbers[i]->setText(next.numbers[i]);
    m_applying = false;
    m_form.startOnQueue = next.startOnQueue;
    m_dirty = true;
    refresh();
    detach(save(), "worker settings save");
}
