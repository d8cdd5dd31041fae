#pragma once
// The "Test policy" block: a dry run of the topic policy for one topic. It walks the rules of the
// "Topic policy" block in their order, asks OpenAI with the prompt in that block's editor when no
// rule applies, and otherwise allows by default. It records no decision and generates nothing.

#include "platform/async.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/topic_policy_rules.h"

#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class BusyButton;
class QLineEdit;
class QVBoxLayout;
class ToneLabel;

class TopicPolicyTestSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    TopicPolicyTestSection(AdminContext& context, QWidget* parent = nullptr);
    ~TopicPolicyTestSection() override;

    QCoro::Task<> runTest();

    bool isTesting() const { return m_testing; }
    std::optional<QString> error() const { return m_error; }
    const std::optional<topic_policy::TestResult>& result() const { return m_result; }

private:
    QCoro::Task<topic_policy::AiResult> askAi(topic_policy::TestInputs inputs, QString prompt);
    void setTesting(bool on);
    void showOutcome(std::optional<QString> error, std::optional<topic_policy::TestResult> result);

    LifetimeToken m_lifetime;
    bool m_testing = false;
    std::optional<QString> m_error;
    std::optional<topic_policy::TestResult> m_result;

    QLineEdit* m_topic = nullptr;
    QLineEdit* m_language = nullptr;
    QLineEdit* m_category = nullptr;
    QLineEdit* m_skill = nullptr;
    BusyButton* m_test = nullptr;
    admin_widgets::ErrorLine* m_errorLine = nullptr;
    QWidget* m_card = nullptr;
    QVBoxLayout* m_layout = nullptr;
};
