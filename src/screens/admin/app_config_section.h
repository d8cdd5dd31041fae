#pragma once
// The "App configuration" card: the owner's editor of the server-side configuration overrides
// (models with their prices from the pricing tables, pricing, voices, generation defaults, home
// feed). It shows the value in force for each field, follows the stored row while it holds no
// unsaved edits, checks the numbers and base addresses, and saves the whole set at once. It also
// carries the cover style prompt and the topic advisor's limit and dismissed titles, which the
// cover block and the advisor show and edit: one copy of them, kept by the console's context.

#include "models/app_config_overrides.h"
#include "platform/async.h"
#include "screens/admin/admin_console_section.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class AppConfigStore;
class BusyButton;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class ToggleSwitch;
class ToneLabel;

namespace app_config_form {

// "10.0" for 10, "0.15", empty for none.
QString formatNumber(const std::optional<double>& value);
// Two decimals from 1 up, else three, then trailing zeros and point dropped.
QString formatPrice(double value);
// A number, or a text holding a decimal number; none otherwise.
std::optional<double> readNumeric(const Json& value);

struct ModelOption {
    QString id;
    QString label;
    std::optional<QString> detail;
    std::optional<double> sortPrice;
    friend bool operator==(const ModelOption&, const ModelOption&) = default;
};
QList<ModelOption> textModelOptions(const QString& pricingJson);
QList<ModelOption> imageModelOptions(const QString& pricingJson);
// Priced first, cheaper first; then by id ignoring case.
void sortOptions(QList<ModelOption>& options);
// The options a dropdown offers for the field's current text: blank ids dropped, the current
// model first when no option has it. Empty: the field is edited as plain text.
QList<ModelOption> dropdownOptions(QList<ModelOption> options, const QString& current);

// The text fields of the form, in the order their edits are listened to.
enum class Text {
    textModel, imageModel, visionModel, embeddingModel, openAiBaseUrl, textPricingJson, imagePricingJson, coverStylePrompt,
    textInputPrice, textOutputPrice, imageCost, elevenLabsModel, elevenLabsBaseUrl, defaultVoice, englishVoice, spanishVoice,
    frenchVoice, gridSize, cardCount, batchCount, goalLimit, feedBuffer, topicLimit
};
inline constexpr int kTextCount = 23;
enum class Flag { generateText, generateImages, generateAudio, batchMode, studioDisabled };
inline constexpr int kFlagCount = 5;

struct Values {
    std::array<QString, kTextCount> texts;
    std::array<bool, kFlagCount> flags{};
    QStringList dismissed;
    QString& operator[](Text t) { return texts[static_cast<int>(t)]; }
    const QString& operator[](Text t) const { return texts[static_cast<int>(t)]; }
};

// The value in force for every field: the override, else the configuration's.
Values fill(const AppConfigOverrides& overrides);
// The complete overrides of the form; empty fields are none. The checks run in the order prices
// (text input, text output, image), integers (grid size, card count, batch count, topic limit,
// goal limit, feed buffer), base addresses; the first that fails raises AdminFormatError.
AppConfigOverrides read(const Values& values);

}  // namespace app_config_form

class AppConfigSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    explicit AppConfigSection(AdminContext& context, QWidget* parent = nullptr);
    ~AppConfigSection() override;

    void headerAction() override;
    bool headerActionEnabled() const override;

    QCoro::Task<> save();
    void discard();

    bool isDirty() const { return m_dirty; }
    bool isSaving() const { return m_saving; }
    std::optional<QString> error() const { return m_error; }
    app_config_form::Values values() const;
    // None for the cover style prompt and the advisor's limit, whose fields belong to their blocks.
    QLineEdit* field(app_config_form::Text text) const { return m_fields[static_cast<int>(text)]; }
    QComboBox* modelDropdown(app_config_form::Text text) const;
    ToggleSwitch* flagSwitch(app_config_form::Flag flag) const { return m_flags[static_cast<int>(flag)]; }
    QPushButton* saveButton() const;

    // The values the cover block and the topic advisor edit (the console's one copy); saved with
    // the form. A new cover style marks the form changed; the advisor's values do not.
    void setCoverStylePrompt(const QString& text);
    void setTopicAdvisorLimitText(const QString& text);
    void setTopicAdvisorDismissed(const QStringList& titles);
    // The cover block saved the style alone: the form counts as clean again.
    void markClean();

private:
    // Fills the fields from `overrides`; the cover style and the advisor's limit the owner typed
    // and has not saved stay unless `discard`.
    void fillFrom(const AppConfigOverrides& overrides, bool notify, bool discard = false);
    void markDirty();
    void handleStoreUpdate();
    void refresh();
    void refreshDropdowns();
    bool locked() const;

    LifetimeToken m_lifetime;
    AppConfigStore& m_store;
    bool m_dirty = false;
    bool m_saving = false;
    bool m_applying = false;
    std::optional<QString> m_error;

    std::array<QLineEdit*, app_config_form::kTextCount> m_fields{};
    std::array<QPlainTextEdit*, 2> m_pricingJson{};
    std::array<QStackedWidget*, 3> m_modelStacks{};
    std::array<QComboBox*, 3> m_modelCombos{};
    std::array<ToggleSwitch*, app_config_form::kFlagCount> m_flags{};
    ToneLabel* m_notice;
    QProgressBar* m_loading;
    admin_widgets::ErrorLine* m_storeError;
    admin_widgets::ErrorLine* m_errorLine;
    BusyButton* m_save;
    QPushButton* m_discard;
};
