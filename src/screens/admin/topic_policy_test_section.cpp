#include "screens/admin/topic_policy_test_section.h"

#include "models/home_rules.h"
#include "platform/http_client.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/topic_policy_section.h"
#include "services/api_config.h"
#include "services/provider_limits.h"
#include "uikit/flow_layout.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <stdexcept>

namespace {

QWidget* resultCard(const topic_policy::TestResult& result, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("admin.policyTest.result"));
    setThemedStyleSheet(card, [=](const AppPalette& pal) {
        return QStringLiteral("#admin\\.policyTest\\.result { border: 1px solid %1; border-radius: 12px; }")
            .arg(pal.line.name(QColor::HexArgb));
    });
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(4);
    auto* head = new QHBoxLayout;
    auto* topic = admin_widgets::plainText(new ToneLabel(result.topic, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, card));
    topic->setWordWrap(true);
    head->addWidget(topic, 1);
    auto* chip = admin_widgets::plainText(new QLabel(result.decision, card));
    chip->setObjectName(QStringLiteral("admin.policyTest.decision"));
    setThemedStyleSheet(chip, [decision = result.decision](const AppPalette& pal) {
        const QColor tone = decision == QLatin1String("block")  ? pal.coral
                            : decision == QLatin1String("warn") ? pal.gold
                                                                : pal.teal;
        return QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: 11px; padding: 2px 10px; }")
            .arg(tone.name(QColor::HexArgb));
    });
    head->addWidget(chip, 0, Qt::AlignTop);
    v->addLayout(head);
    v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Source: ") + result.source, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, card)));
    for (const auto& line : {result.reason, result.message}) {
        if (!line || line->isEmpty()) continue;
        auto* label = admin_widgets::plainText(new ToneLabel(*line, AppTheme::type().bodySmall, &AppPalette::ink, 1.0, card));
        label->setWordWrap(true);
        v->addWidget(label);
    }
    if (result.rule) {
        v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Matched rule: ") + result.rule->ruleType.toUpper() + QStringLiteral(" (") +
                                       result.rule->matchType + QStringLiteral(")"),
                                   AppTheme::type().bodySmall.withWeight(700), &AppPalette::ink, 0.6, card)));
    }
    return card;
}

}  // namespace

TopicPolicyTestSection::TopicPolicyTestSection(AdminContext& context, QWidget* parent)
    : AdminConsoleSection(context, parent) {
    setObjectName(QStringLiteral("admin.policyTest"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    FlowLayout* row = nullptr;
    m_layout->addWidget(admin_widgets::controlsRow(this, &row));
    auto field = [this, row](const QString& label, int width, QLineEdit** out, const QString& name) {
        admin_widgets::FieldOptions options;
        options.width = width;
        row->addWidget(admin_widgets::configTextField(label, options, this, out));
        (*out)->setObjectName(name);
    };
    field(QStringLiteral("Topic"), 220, &m_topic, QStringLiteral("admin.policyTest.topic"));
    field(QStringLiteral("Language (optional)"), 160, &m_language, QStringLiteral("admin.policyTest.language"));
    field(QStringLiteral("Category (optional)"), 220, &m_category, QStringLiteral("admin.policyTest.category"));
    field(QStringLiteral("Skill (optional)"), 160, &m_skill, QStringLiteral("admin.policyTest.skill"));
    m_test = new BusyButton(QStringLiteral("Test"), QStringLiteral("science"), QStringLiteral("Testing..."),
                            ButtonVariant::kFilled, this);
    m_test->setObjectName(QStringLiteral("admin.policyTest.test"));
    connect(m_test, &QPushButton::clicked, this, [this] { detach(runTest(), "policy dry run"); });
    row->addWidget(alignedWithFields(m_test, this));
    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.policyTest.error"));
    m_layout->addWidget(m_errorLine);
}

TopicPolicyTestSection::~TopicPolicyTestSection() { m_lifetime.end(); }

void TopicPolicyTestSection::setTesting(bool on) {
    m_testing = on;
    m_test->setBusy(on);
}

void TopicPolicyTestSection::showOutcome(std::optional<QString> error, std::optional<topic_policy::TestResult> result) {
    m_error = std::move(error);
    m_result = std::move(result);
    admin_widgets::setErrorText(m_errorLine, m_error);
    if (m_card) {
        m_card->deleteLater();
        m_card = nullptr;
    }
    if (m_result) {
        m_card = resultCard(*m_result, this);
        m_layout->addWidget(m_card);
    }
}

QCoro::Task<> TopicPolicyTestSection::runTest() {
    if (m_testing) co_return;
    const QString topic = m_topic->text().trimmed();
    if (topic.isEmpty()) {
        context().showMessage(QStringLiteral("Enter a topic to test."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    TopicPolicySection* policy = context().topicPolicy();
    if (policy && !policy->isLoaded()) {
        co_await policy->load(false);
        if (!guard) co_return;
        policy = context().topicPolicy();
    }
    setTesting(true);
    showOutcome(std::nullopt, std::nullopt);
    const auto inputs = topic_policy::prepareInputs(topic, m_language->text(), m_category->text(), m_skill->text());
    const QList<TopicPolicyRule> rules = policy ? policy->rules() : QList<TopicPolicyRule>{};
    const QString prompt = policy ? policy->promptText().trimmed() : QString();
    try {
        // A typed regular expression may backtrack for long: keep the console responsive meanwhile.
        QFuture<std::optional<int>> matching =
            QtConcurrent::run([rules, inputs] { return topic_policy::firstMatchingRule(rules, inputs); });
        const std::optional<int> index = co_await matching;
        if (!guard) co_return;
        if (index) {
            showOutcome(std::nullopt, topic_policy::ruleResult(topic, rules[*index]));
        } else if (prompt.isEmpty()) {
            showOutcome(std::nullopt, topic_policy::defaultResult(topic));
        } else {
            const auto ai = co_await askAi(inputs, prompt);
            if (!guard) co_return;
            showOutcome(std::nullopt, topic_policy::TestResult{topic, ai.decision, QStringLiteral("ai"), ai.reason, ai.message,
                                                        std::nullopt});
        }
    } catch (const std::exception& e) {
        if (!guard) co_return;
        showOutcome(home_rules::failureText(QString::fromUtf8(e.what())), std::nullopt);
    }
    setTesting(false);
}

QCoro::Task<topic_policy::AiResult> TopicPolicyTestSection::askAi(topic_policy::TestInputs inputs, QString prompt) {
    const auto key = ApiConfig::openAiKey();
    if (!key || key->isEmpty()) throw std::runtime_error("Missing OpenAI API key.");
    const QString user = topic_policy::aiUserMessage(prompt, inputs.topic, inputs.language, inputs.category, inputs.skill);
    const QByteArray body = json::dump(topic_policy::aiRequestBody(ApiConfig::openAiTextModel(), user));
    const HttpHeaders headers{{"Authorization", QByteArray("Bearer ") + key->toUtf8()},
                              {"Content-Type", "application/json"}};
    const HttpResponse response = co_await context().httpClient().postJson(
        ApiConfig::openAiRequestUrl(QStringLiteral("/chat/completions")), headers, body, providerLimits());
    if (!response.isSuccess()) throw std::runtime_error(topic_policy::aiErrorText(response.text()).toStdString());
    co_return topic_policy::parseAiReply(response.bytes);
}
