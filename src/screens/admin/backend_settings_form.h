#pragma once
// The backend settings box at the top of the "Backend controls" card: six switches of the
// server-side settings row written the moment they are flipped, and a form (the language target
// list, four switches and nine worker numbers) written by "Apply worker settings" or "Use
// recommended defaults". The form follows the stored settings until the owner edits it; unsaved
// edits are never overwritten by a newer stored value.

#include "models/backend_settings.h"
#include "platform/async.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <optional>

class AdminContext;
class BackendSettingsStore;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class ToggleSwitch;

namespace backend_settings_form {

// The nine worker numbers in the order Apply reads and checks them.
enum class Number { minInstances, maxInstances, idleShutdown, cooldown, parallelJobs, inflightImages, inflightAudio, inflightText, inflightTotal };
inline constexpr int kNumberCount = 9;

// The label a number's error message names.
QString checkLabel(Number number);
// The label on the card.
QString fieldLabel(Number number);

struct Values {
    QString languages;
    bool startOnQueue = true;
    bool backfillEnabled = false;
    bool backfillAuto = false;
    bool backfillAudio = false;
    std::array<QString, kNumberCount> numbers;
};

// The form as filled from stored settings: numbers as decimal text, languages joined by ", ".
Values fromSettings(const BackendSettings& settings);
// The recommended worker values (the built-in defaults) with "start on queued jobs" on; the
// language list and the language switches stay as they are.
Values withRecommendedDefaults(Values values);

struct ApplyPlan {
    BackendSettings settings;
    // Languages to queue a backfill for (none unless backfill and auto-run are both on).
    QStringList backfillTargets;
};
// The settings Apply writes over `base`. An empty number keeps the base value. The numbers are
// checked in Number order; the first that is not a whole number, is negative or does not fit
// fails with AdminFormatError and its message.
ApplyPlan planApply(const BackendSettings& base, const Values& values);

}  // namespace backend_settings_form

class BackendSettingsForm final : public QWidget {
    Q_OBJECT

public:
    BackendSettingsForm(AdminContext& context, QWidget* parent = nullptr);
    ~BackendSettingsForm() override;

    bool isDirty() const { return m_dirty; }
    backend_settings_form::Values values() const;
    QLineEdit* numberField(backend_settings_form::Number number) const { return m_numbers[static_cast<int>(number)]; }
    QPlainTextEdit* languagesField() const { return m_languages; }

    // Writes the form; with a format error shows its message and writes nothing.
    QCoro::Task<> save();
    void applyRecommendedDefaults();

signals:
    // The store's error line or the worker-control switch may have changed.
    void storeStateChanged();

private:
    void fill(const BackendSettings& settings, bool notify);
    void markDirty();
    void handleStoreSettings();
    void refresh();
    // Writes one settings value; a failure is shown as a message. Whether it was written.
    QCoro::Task<bool> updateSettings(BackendSettings settings);
    void flipStored(BackendSettings::Changes changes);
    void flipLanguageSwitch(bool on, bool backend_settings_form::Values::*field, BackendSettings::Changes changes);

    LifetimeToken m_lifetime;
    AdminContext& m_context;
    BackendSettingsStore& m_store;
    bool m_dirty = false;
    bool m_applying = false;
    backend_settings_form::Values m_form;

    ToggleSwitch* m_generationDisabled;
    ToggleSwitch* m_workerControlDisabled;
    ToggleSwitch* m_audioDisabled;
    ToggleSwitch* m_backfillEnabled;
    ToggleSwitch* m_backfillAuto;
    ToggleSwitch* m_backfillAudio;
    ToggleSwitch* m_forceBackend;
    ToggleSwitch* m_allowUserBackend;
    ToggleSwitch* m_autoManage;
    ToggleSwitch* m_startOnQueue;
    QPlainTextEdit* m_languages;
    std::array<QLineEdit*, backend_settings_form::kNumberCount> m_numbers{};
    QPushButton* m_apply;
    QPushButton* m_defaults;
};
