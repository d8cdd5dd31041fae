#pragma once
// The "Topic policy" block of the content tools: the policy prompt editor, the rule form, the rule
// list with edit and delete, and the recent decisions. The console never records a decision; it
// only lists and deletes them. The dry run below reads this block's rules and prompt text.

#include "models/topic_policy.h"
#include "platform/async.h"
#include "screens/admin/admin_console_section.h"

#include <QList>

#include <optional>

class BusyButton;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;
namespace admin_widgets {
class ErrorLine;
class ListBox;
}

// `widget` under an empty line as tall as a field's label, so it lines up with labelled fields in
// a wrapping row.
QWidget* alignedWithFields(QWidget* widget, QWidget* parent);

class TopicPolicySection final : public AdminConsoleSection {
    Q_OBJECT

public:
    TopicPolicySection(AdminContext& context, QWidget* parent = nullptr);
    ~TopicPolicySection() override;

    void tabEntered() override;

    // Prompt, rules and decisions; a second load while one runs returns at once.
    QCoro::Task<> load(bool silent = false);
    QCoro::Task<> savePrompt();
    QCoro::Task<> saveRule();
    QCoro::Task<> editRule(TopicPolicyRule rule);
    QCoro::Task<> deleteRule(TopicPolicyRule rule);
    QCoro::Task<> deleteDecision(TopicPolicyDecision decision);

    const QList<TopicPolicyRule>& rules() const { return m_rules; }
    const QList<TopicPolicyDecision>& decisions() const { return m_decisions; }
    bool isLoaded() const { return m_loaded; }
    bool isLoading() const { return m_loading; }
    bool isSaving() const { return m_saving; }
    std::optional<QString> error() const { return m_error; }
    // The editor's text, saved or not.
    QString promptText() const;

private:
    void setLoading(bool on);
    void setSaving(bool on);
    void setError(std::optional<QString> text);
    void rebuildRules();
    void rebuildDecisions();
    QWidget* ruleRow(const TopicPolicyRule& rule, QWidget* parent);
    QWidget* decisionRow(const TopicPolicyDecision& decision, QWidget* parent);

    LifetimeToken m_lifetime;
    bool m_loading = false;
    bool m_saving = false;
    bool m_loaded = false;
    std::optional<QString> m_error;
    std::optional<TopicPolicyPrompt> m_prompt;
    QList<TopicPolicyRule> m_rules;
    QList<TopicPolicyDecision> m_decisions;

    QPlainTextEdit* m_promptEdit = nullptr;
    BusyButton* m_savePrompt = nullptr;
    BusyButton* m_load = nullptr;
    QComboBox* m_scope = nullptr;
    QLineEdit* m_scopeValue = nullptr;
    QComboBox* m_action = nullptr;
    QComboBox* m_matchType = nullptr;
    QLineEdit* m_pattern = nullptr;
    QLineEdit* m_priority = nullptr;
    ToggleSwitch* m_enabled = nullptr;
    QLineEdit* m_reason = nullptr;
    QLineEdit* m_message = nullptr;
    BusyButton* m_addRule = nullptr;
    admin_widgets::ErrorLine* m_errorLine = nullptr;
    admin_widgets::ListBox* m_rulesBox = nullptr;
    QVBoxLayout* m_rulesList = nullptr;
    admin_widgets::ListBox* m_decisionsBox = nullptr;
    QVBoxLayout* m_decisionsList = nullptr;
};
