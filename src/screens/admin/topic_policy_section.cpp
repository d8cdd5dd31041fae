#include "screens/admin/topic_policy_section.h"

#include "models/home_rules.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/topic_policy_rules.h"
#include "services/topic_policy_service.h"
#include "uikit/floating_label.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

struct Choice {
    const char* label;
    const char* value;
};
const QList<Choice> kScopes{{"Global", "global"}, {"Language", "language"}, {"Category", "category"}};
const QList<Choice> kActions{{"Block", "block"}, {"Warn", "warn"}, {"Allow", "allow"}};
const QList<Choice> kMatchTypes{{"Contains", "contains"}, {"Exact", "exact"}, {"Regex", "regex"}};

QComboBox* choiceBox(const QList<Choice>& choices, const QString& current, const QString& name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    for (const auto& c : choices) box->addItem(QString::fromUtf8(c.label), QString::fromUtf8(c.value));
    const int index = box->findData(current);
    box->setCurrentIndex(index >= 0 ? index : 0);
    return box;
}

// A box with nothing chosen falls back to the first choice.
QString choiceValue(const QComboBox* box, const QList<Choice>& choices) {
    const QString value = box->currentData().toString();
    return value.isEmpty() ? QString::fromUtf8(choices.front().value) : value;
}

std::optional<QString> optionalTrimmed(const QString& text) {
    const QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

QToolButton* rowButton(const QString& icon, const QString& accessibleName, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setAccessibleName(accessibleName);
    button->setCursor(Qt::PointingHandCursor);
    setThemedIcon(button, [icon](const AppPalette& pal) { return Icons::icon(icon, pal.ink, 18); });
    button->setIconSize(QSize(18, 18));
    return button;
}

QLabel* chip(const QString& text, QColor AppPalette::*tone, QWidget* parent) {
    auto* label = admin_widgets::plainText(new QLabel(text, parent));
    label->setObjectName(QStringLiteral("admin.policy.chip"));
    setThemedStyleSheet(label, [tone](const AppPalette& pal) {
        return QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: 11px; padding: 2px 10px; }")
            .arg((pal.*tone).name(QColor::HexArgb));
    });
    return label;
}

QWidget* rowFrame(QWidget* parent, QHBoxLayout** layout) {
    auto* row = new QFrame(parent);
    row->setObjectName(QStringLiteral("admin.policy.row"));
    setThemedStyleSheet(row, [=](const AppPalette& pal) {
        return QStringLiteral("#admin\\.policy\\.row { border: 1px solid %1; border-radius: 12px; }")
            .arg(pal.line.name(QColor::HexArgb));
    });
    *layout = new QHBoxLayout(row);
    (*layout)->setContentsMargins(12, 10, 8, 10);
    (*layout)->setSpacing(12);
    return row;
}

QVBoxLayout* listIn(QWidget* holder) {
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, 0, 4, 0);
    v->setSpacing(8);
    v->addStretch();
    return v;
}

void clearList(QVBoxLayout* list) {
    while (list->count() > 1) {
        QLayoutItem* item = list->takeAt(0);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
}

}  // namespace

QWidget* alignedWithFields(QWidget* widget, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral(" "), AppTheme::type().labelMedium.withWeight(600), &AppPalette::ink, 0.7, box)));
    widget->setParent(box);
    v->addWidget(widget);
    return box;
}

TopicPolicySection::TopicPolicySection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    setObjectName(QStringLiteral("admin.policy"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    FlowLayout* promptRow = nullptr;
    v->addWidget(admin_widgets::controlsRow(this, &promptRow));
    admin_widgets::FieldOptions promptOptions;
    promptOptions.width = 520;
    promptOptions.minLines = 3;
    promptOptions.maxLines = 5;
    promptRow->addWidget(admin_widgets::configTextField(QStringLiteral("Policy prompt"), promptOptions, this, nullptr,
                                                        &m_promptEdit));
    m_promptEdit->setObjectName(QStringLiteral("admin.policy.prompt"));
    m_savePrompt = new BusyButton(QStringLiteral("Save prompt"), QStringLiteral("save"), QStringLiteral("Saving..."),
                                  ButtonVariant::kFilled, this);
    m_savePrompt->setObjectName(QStringLiteral("admin.policy.savePrompt"));
    connect(m_savePrompt, &QPushButton::clicked, this, [this] { detach(savePrompt(), "policy prompt save"); });
    promptRow->addWidget(alignedWithFields(m_savePrompt, this));
    m_load = new BusyButton(QStringLiteral("Load"), QStringLiteral("refresh"), QStringLiteral("Load"),
                            ButtonVariant::kOutlined, this);
    m_load->setObjectName(QStringLiteral("admin.policy.load"));
    connect(m_load, &QPushButton::clicked, this, [this] { detach(load(false), "policy load"); });
    promptRow->addWidget(alignedWithFields(m_load, this));

    FlowLayout* formRow = nullptr;
    v->addWidget(admin_widgets::controlsRow(this, &formRow));
    m_scope = choiceBox(kScopes, QStringLiteral("global"), QStringLiteral("admin.policy.scope"), this);
    formRow->addWidget(alignedWithFields(m_scope, this));
    auto field = [this](const QString& label, int width, QLineEdit** out, const QString& name) {
        admin_widgets::FieldOptions options;
        options.width = width;
        QWidget* w = admin_widgets::configTextField(label, options, this, out);
        (*out)->setObjectName(name);
        return w;
    };
    formRow->addWidget(field(QStringLiteral("Scope value"), 160, &m_scopeValue, QStringLiteral("admin.policy.scopeValue")));
    m_action = choiceBox(kActions, QStringLiteral("block"), QStringLiteral("admin.policy.action"), this);
    formRow->addWidget(alignedWithFields(m_action, this));
    m_matchType = choiceBox(kMatchTypes, QStringLiteral("contains"), QStringLiteral("admin.policy.matchType"), this);
    formRow->addWidget(alignedWithFields(m_matchType, this));
    formRow->addWidget(field(QStringLiteral("Pattern"), 220, &m_pattern, QStringLiteral("admin.policy.pattern")));
    formRow->addWidget(field(QStringLiteral("Priority"), 120, &m_priority, QStringLiteral("admin.policy.priority")));
    m_priority->setText(QStringLiteral("100"));
    m_priority->setInputMethodHints(Qt::ImhDigitsOnly);
    auto* enabledBox = new QWidget(this);
    auto* enabledLayout = new QHBoxLayout(enabledBox);
    enabledLayout->setContentsMargins(0, 0, 0, 0);
    m_enabled = new ToggleSwitch(enabledBox);
    m_enabled->setObjectName(QStringLiteral("admin.policy.enabled"));
    m_enabled->setChecked(true);
    enabledLayout->addWidget(m_enabled);
    enabledLayout->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Enabled"), AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, enabledBox)));
    enabledBox->setMinimumHeight(m_pattern->sizeHint().height());
    formRow->addWidget(alignedWithFields(enabledBox, this));

    FlowLayout* secondRow = nullptr;
    v->addWidget(admin_widgets::controlsRow(this, &secondRow));
    secondRow->addWidget(field(QStringLiteral("Reason"), 260, &m_reason, QStringLiteral("admin.policy.reason")));
    secondRow->addWidget(field(QStringLiteral("User message"), 260, &m_message, QStringLiteral("admin.policy.message")));
    m_addRule = new BusyButton(QStringLiteral("Add rule"), QStringLiteral("add"), QStringLiteral("Add rule"),
                               ButtonVariant::kFilled, this);
    m_addRule->setObjectName(QStringLiteral("admin.policy.addRule"));
    connect(m_addRule, &QPushButton::clicked, this, [this] { detach(saveRule(), "policy rule save"); });
    secondRow->addWidget(alignedWithFields(m_addRule, this));

    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.policy.error"));
    v->addWidget(m_errorLine);

    auto* rulesHolder = new QWidget;
    m_rulesList = listIn(rulesHolder);
    m_rulesBox = new admin_widgets::ListBox(220, rulesHolder, this);
    m_rulesBox->setObjectName(QStringLiteral("admin.policy.rules"));
    v->addWidget(m_rulesBox);

    v->addWidget(admin_widgets::subsectionHeader(QStringLiteral("Recent decisions"), {}, this));
    auto* decisionsHolder = new QWidget;
    m_decisionsList = listIn(decisionsHolder);
    m_decisionsBox = new admin_widgets::ListBox(200, decisionsHolder, this);
    m_decisionsBox->setObjectName(QStringLiteral("admin.policy.decisions"));
    v->addWidget(m_decisionsBox);

    context.setTopicPolicy(this);
    rebuildRules();
    rebuildDecisions();
}

TopicPolicySection::~TopicPolicySection() { m_lifetime.end(); }

void TopicPolicySection::tabEntered() {
    if (!m_loaded) detach(load(true), "policy load");
}

QString TopicPolicySection::promptText() const { return m_promptEdit->toPlainText(); }

void TopicPolicySection::setLoading(bool on) {
    m_loading = on;
    m_load->setBusy(on);
    rebuildRules();
}

void TopicPolicySection::setSaving(bool on) {
    m_saving = on;
    m_savePrompt->setBusy(on);
    m_addRule->setBusy(on);
}

void TopicPolicySection::setError(std::optional<QString> text) {
    m_error = std::move(text);
    admin_widgets::setErrorText(m_errorLine, m_error);
}

QCoro::Task<> TopicPolicySection::load(bool silent) {
    if (m_loading) co_return;
    TopicPolicyService* service = context().reportIfMissing(context().topicPolicyService(), silent);
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    setLoading(true);
    if (!silent) setError(std::nullopt);
    try {
        auto prompt = co_await service->fetchActivePrompt();
        if (!guard) co_return;
        auto rules = co_await service->fetchRules();
        if (!guard) co_return;
        auto decisions = co_await service->fetchDecisions();
        if (!guard) co_return;
        m_prompt = prompt;
        m_promptEdit->setPlainText(prompt ? prompt->prompt : QString());
        // The service gives the server's order (newest first among equal priorities); the console
        // keeps its own, the one every save leaves.
        topic_policy::sortRules(rules);
        m_rules = std::move(rules);
        m_decisions = std::move(decisions);
        m_loaded = true;
        rebuildDecisions();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        setError(home_rules::failureText(QString::fromUtf8(e.what())));
        m_loaded = true;
    }
    setLoading(false);
}

QCoro::Task<> TopicPolicySection::savePrompt() {
    if (m_saving) co_return;
    TopicPolicyService* service = context().reportIfMissing(context().topicPolicyService());
    if (!service) co_return;
    const QString text = m_promptEdit->toPlainText().trimmed();
    if (text.isEmpty()) {
        context().showMessage(QStringLiteral("Prompt cannot be empty."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    setSaving(true);
    setError(std::nullopt);
    TopicPolicyPrompt prompt;
    prompt.id = m_prompt ? m_prompt->id : QString();
    prompt.name = m_prompt ? m_prompt->name : TopicPolicyPrompt::kDefaultName;
    prompt.prompt = text;
    prompt.enabled = true;
    prompt.version = m_prompt ? m_prompt->version : std::nullopt;
    try {
        auto saved = co_await service->savePrompt(prompt);
        if (!guard) co_return;
        m_prompt = std::move(saved);
        context().showMessage(QStringLiteral("Policy prompt updated."));
    } catch (const std::exception& e) {
        if (!guard) co_return;
        setError(home_rules::failureText(QString::fromUtf8(e.what())));
    }
    setSaving(false);
}

QCoro::Task<> TopicPolicySection::saveRule() {
    if (m_saving) co_return;
    TopicPolicyService* service = context().reportIfMissing(context().topicPolicyService());
    if (!service) co_return;
    const QString pattern = m_pattern->text().trimmed();
    if (pattern.isEmpty()) {
        context().showMessage(QStringLiteral("Rule pattern is required."));
        co_return;
    }
    bool ok = false;
    const qint64 parsed = m_priority->text().trimmed().toLongLong(&ok);
    TopicPolicyRule rule;
    rule.scopeType = choiceValue(m_scope, kScopes);
    rule.scopeValue = m_scopeValue->text().trimmed();
    rule.ruleType = choiceValue(m_action, kActions);
    rule.matchType = choiceValue(m_matchType, kMatchTypes);
    rule.pattern = pattern;
    rule.reason = optionalTrimmed(m_reason->text());
    rule.message = optionalTrimmed(m_message->text());
    rule.priority = ok ? parsed : 100;
    rule.enabled = m_enabled->isChecked();
    const auto guard = m_lifetime.guard();
    setSaving(true);
    setError(std::nullopt);
    try {
        const auto stored = co_await service->upsertRule(rule);
        if (!guard) co_return;
        m_rules = topic_policy::mergeRules(m_rules, stored);
        rebuildRules();
        context().showMessage(QStringLiteral("Policy rule saved."));
    } catch (const std::exception& e) {
        if (!guard) co_return;
        setError(home_rules::failureText(QString::fromUtf8(e.what())));
    }
    setSaving(false);
}

QCoro::Task<> TopicPolicySection::editRule(TopicPolicyRule rule) {
    const auto guard = m_lifetime.guard();
    auto* dialog = new Dialog(QStringLiteral("Edit policy rule"));
    dialog->setObjectName(QStringLiteral("admin.policy.editDialog"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    auto* scope = choiceBox(kScopes, rule.scopeType, QStringLiteral("admin.policy.edit.scope"), content);
    auto* action = choiceBox(kActions, rule.ruleType, QStringLiteral("admin.policy.edit.ruleType"), content);
    auto* matchType = choiceBox(kMatchTypes, rule.matchType, QStringLiteral("admin.policy.edit.matchType"), content);
    auto addField = [content, v](const QString& label, const QString& text, const QString& name) {
        QLineEdit* edit = nullptr;
        admin_widgets::FieldOptions options;
        options.width = 320;
        v->addWidget(admin_widgets::configTextField(label, options, content, &edit));
        edit->setObjectName(name);
        edit->setText(text);
        return edit;
    };
    v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Scope"), scope, content));
    auto* scopeValue = addField(QStringLiteral("Scope value"), rule.scopeValue, QStringLiteral("admin.policy.edit.scopeValue"));
    v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Rule type"), action, content));
    v->addWidget(FloatingLabel::labelledBox(QStringLiteral("Match type"), matchType, content));
    auto* pattern = addField(QStringLiteral("Pattern"), rule.pattern, QStringLiteral("admin.policy.edit.pattern"));
    auto* reason = addField(QStringLiteral("Reason"), rule.reason.value_or(QString()), QStringLiteral("admin.policy.edit.reason"));
    auto* message = addField(QStringLiteral("User message"), rule.message.value_or(QString()),
                             QStringLiteral("admin.policy.edit.message"));
    auto* priority = addField(QStringLiteral("Priority"), QString::number(rule.priority), QStringLiteral("admin.policy.edit.priority"));
    priority->setInputMethodHints(Qt::ImhDigitsOnly);
    auto* enabledRow = new QWidget(content);
    auto* enabledLayout = new QHBoxLayout(enabledRow);
    enabledLayout->setContentsMargins(0, 0, 0, 0);
    auto* enabled = new ToggleSwitch(enabledRow);
    enabled->setObjectName(QStringLiteral("admin.policy.edit.enabled"));
    enabled->setChecked(rule.enabled);
    enabledLayout->addWidget(enabled);
    enabledLayout->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Enabled"), AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, enabledRow)));
    enabledLayout->addStretch();
    v->addWidget(enabledRow);
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto* save = dialog->addAnswerButton(QStringLiteral("Save"), true, ButtonVariant::kFilled);
    // The dialog is gone when its answer arrives: read the fields when Save is pressed.
    auto edited = std::make_shared<TopicPolicyRule>(rule);
    connect(save, &QPushButton::clicked, dialog, [=] {
        edited->scopeType = choiceValue(scope, kScopes);
        edited->scopeValue = scopeValue->text().trimmed();
        edited->ruleType = choiceValue(action, kActions);
        edited->matchType = choiceValue(matchType, kMatchTypes);
        edited->pattern = pattern->text().trimmed();
        edited->reason = optionalTrimmed(reason->text());
        edited->message = optionalTrimmed(message->text());
        bool ok = false;
        const qint64 parsed = priority->text().trimmed().toLongLong(&ok);
        if (ok) edited->priority = parsed;
        edited->enabled = enabled->isChecked();
    });
    auto answer = dialog->result();
    dialog->open(this);
    const auto result = co_await answer;
    if (!guard || !result || !result->toBool()) co_return;
    TopicPolicyService* service = context().reportIfMissing(context().topicPolicyService());
    if (!service) co_return;
    setSaving(true);
    setError(std::nullopt);
    try {
        const auto stored = co_await service->upsertRule(*edited);
        if (!guard) co_return;
        m_rules = topic_policy::mergeRules(m_rules, stored);
        rebuildRules();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        setError(home_rules::failureText(QString::fromUtf8(e.what())));
    }
    setSaving(false);
}

QCoro::Task<> TopicPolicySection::deleteRule(TopicPolicyRule rule) {
    TopicPolicyService* service = context().reportIfMissing(context().topicPolicyService());
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    const bool yes = co_await confirm(this, QStringLiteral("Delete rule"),
                                      QStringLiteral("Delete rule \"%1\"?").arg(rule.pattern), QStringLiteral("Delete"));
    if (!yes || !guard) co_return;
    setSaving(true);
    setError(std::nullopt);
    try {
        co_await service->deleteRule(rule.id);
        if (!guard) co_return;
        m_rules.removeIf([&](const TopicPolicyRule& r) { return r.id == rule.id; });
        rebuildRules();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        setError(home_rules::failureText(QString::fromUtf8(e.what())));
    }
    setSaving(false);
}

QCoro::Task<> TopicPolicySection::deleteDecision(TopicPolicyDecision decision) {
    TopicPolicyService* service = context().reportIfMissing(context().topicPolicyService());
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    setSaving(true);
    setError(std::nullopt);
    try {
        co_await service->deleteDecision(decision.id);
        if (!guard) co_return;
        m_decisions.removeIf([&](const TopicPolicyDecision& d) { return d.id == decision.id; });
        rebuildDecisions();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        setError(home_rules::failureText(QString::fromUtf8(e.what())));
    }
    setSaving(false);
}

void TopicPolicySection::rebuildRules() {
    clearList(m_rulesList);
    QWidget* holder = m_rulesBox->list();
    for (int i = 0; i < m_rules.size(); ++i) m_rulesList->insertWidget(i, ruleRow(m_rules[i], holder));
    if (!m_rules.isEmpty()) {
        m_rulesBox->setPlaceholder(std::nullopt);
    } else {
        m_rulesBox->setPlaceholder(m_loading ? QStringLiteral("Loading policy...") : QStringLiteral("No rules yet."));
    }
}

void TopicPolicySection::rebuildDecisions() {
    clearList(m_decisionsList);
    QWidget* holder = m_decisionsBox->list();
    for (int i = 0; i < m_decisions.size(); ++i) m_decisionsList->insertWidget(i, decisionRow(m_decisions[i], holder));
    m_decisionsBox->setPlaceholder(m_decisions.isEmpty() ? std::optional<QString>(QStringLiteral("No decisions yet."))
                                                         : std::nullopt);
}

QWidget* TopicPolicySection::ruleRow(const TopicPolicyRule& rule, QWidget* parent) {
    QHBoxLayout* h = nullptr;
    QWidget* row = rowFrame(parent, &h);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    const QString sep = QStringLiteral(" • ");
    auto* title = admin_widgets::plainText(new ToneLabel(rule.ruleType.toUpper() + sep + rule.matchType + sep + rule.pattern,
                                AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, row));
    title->setWordWrap(true);
    left->addWidget(title);
    QString scope = rule.scopeType;
    if (!rule.scopeValue.isEmpty()) scope += QStringLiteral(": ") + rule.scopeValue;
    left->addWidget(admin_widgets::plainText(new ToneLabel(scope + QStringLiteral(" • Priority ") + QString::number(rule.priority),
                                  AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row)));
    if (rule.reason && !rule.reason->isEmpty()) {
        auto* reason = admin_widgets::plainText(new ToneLabel(*rule.reason, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row));
        reason->setWordWrap(true);
        left->addWidget(reason);
    }
    h->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(4);
    right->addWidget(chip(rule.enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled"),
                          rule.enabled ? &AppPalette::teal : &AppPalette::ink, row),
                     0, Qt::AlignRight);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    auto* edit = rowButton(QStringLiteral("edit"), QStringLiteral("Edit"), QStringLiteral("admin.policy.rule.edit"), row);
    auto* remove = rowButton(QStringLiteral("delete"), QStringLiteral("Delete"), QStringLiteral("admin.policy.rule.delete"), row);
    connect(edit, &QToolButton::clicked, this, [this, rule] { detach(editRule(rule), "policy rule edit"); });
    connect(remove, &QToolButton::clicked, this, [this, rule] { detach(deleteRule(rule), "policy rule delete"); });
    buttons->addWidget(edit);
    buttons->addWidget(remove);
    right->addLayout(buttons);
    h->addLayout(right);
    return row;
}

QWidget* TopicPolicySection::decisionRow(const TopicPolicyDecision& decision, QWidget* parent) {
    QHBoxLayout* h = nullptr;
    QWidget* row = rowFrame(parent, &h);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    auto* topic = admin_widgets::plainText(new ToneLabel(decision.topic, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, row));
    topic->setWordWrap(true);
    left->addWidget(topic);
    QStringList meta;
    if (!decision.language.isEmpty()) meta << decision.language;
    if (!decision.category.isEmpty()) meta << decision.category;
    meta << decision.source;
    left->addWidget(admin_widgets::plainText(new ToneLabel(meta.join(QStringLiteral(" • ")), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row)));
    if (decision.reason && !decision.reason->isEmpty()) {
        auto* reason = admin_widgets::plainText(new ToneLabel(*decision.reason, AppTheme::type().bodySmall, &AppPalette::ink, 1.0, row));
        reason->setWordWrap(true);
        left->addWidget(reason);
    }
    h->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(4);
    right->addWidget(chip(decision.decision, decision.decision == QLatin1String("block") ? &AppPalette::coral : &AppPalette::teal, row), 0,
                     Qt::AlignRight);
    auto* remove = rowButton(QStringLiteral("delete"), QStringLiteral("Delete"),
                             QStringLiteral("admin.policy.decision.delete"), row);
    connect(remove, &QToolButton::clicked, this,
            [this, decision] { detach(deleteDecision(decision), "policy decision delete"); });
    right->addWidget(remove, 0, Qt::AlignRight);
    h->addLayout(right);
    return row;
}
