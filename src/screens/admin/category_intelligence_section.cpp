#include "screens/admin/category_intelligence_section.h"

#include "screens/admin/admin_runs.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/deck_catalog.h"
#include "services/api_config.h"
#include "services/openai_admin_advisors.h"
#include "services/preset_catalog.h"
#include "theme/app_theme.h"
#include "uikit/card.h"
#include "uikit/chip.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "utils/category_path.h"
#include "widgets/section_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <memory>

namespace category_hierarchy {
namespace {

struct Node {
    QString name;
    std::vector<std::unique_ptr<Node>> children;  // insertion order
    QStringList topics;
    QSet<QString> topicKeys;

    Node* child(const QString& childName) {
        for (const auto& c : children) {
            if (c->name == childName) return c.get();
        }
        children.push_back(std::make_unique<Node>());
        children.back()->name = childName;
        return children.back().get();
    }
    QList<const Node*> sortedChildren() const {
        QList<const Node*> sorted;
        for (const auto& c : children) sorted.append(c.get());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Node* a, const Node* b) { return a->name.toLower() < b->name.toLower(); });
        return sorted;
    }
    int categoryCount() const {
        int count = 0;
        for (const auto& c : children) count += 1 + c->categoryCount();
        return count;
    }
    int totalTopics() const {
        int total = int(topics.size());
        for (const auto& c : children) total += c->totalTopics();
        return total;
    }
};

void appendNode(const Node& node, const QStringList& path, QStringList& lines) {
    QStringList parts;
    const QList<const Node*> sorted = node.sortedChildren();
    if (!sorted.isEmpty()) {
        QStringList names;
        for (const Node* c : sorted) names.append(c->name);
        parts.append(QStringLiteral("subcategories: ") + names.join(QStringLiteral(", ")));
    }
    if (!node.topics.isEmpty()) {
        parts.append(QStringLiteral("topics: ") + topic_entry_format::formatTopicPreview(node.topics));
    }
    parts.append(QStringLiteral("total topics: ") + QString::number(node.totalTopics()));
    lines.append(CategoryPath::join(path) + QStringLiteral(" \u2014 ") + parts.join(QStringLiteral("; ")));
    for (const Node* c : sorted) appendNode(*c, path + QStringList{c->name}, lines);
}

}  // namespace

QString buildSnapshot(const QList<DeckSummary>& decks) {
    Node root;
    root.name = QStringLiteral("root");
    int counter = 0;
    for (const DeckSummary& deck : decks) {
        const QString topic = deck.topic.trimmed();
        if (topic.isEmpty()) continue;
        QStringList segments = CategoryPath::parse(deck.category.value_or(QString()));
        if (segments.isEmpty()) segments = {QStringLiteral("Uncategorized")};
        Node* node = &root;
        for (const QString& segment : segments) {
            const QString trimmed = segment.trimmed();
            if (!trimmed.isEmpty()) node = node->child(trimmed);
        }
        const QString key = topic.toLower();
        if (!node->topicKeys.contains(key)) {
            node->topicKeys.insert(key);
            node->topics.append(topic);
        }
        ++counter;
    }
    QStringList lines;
    lines << QStringLiteral("Total topics: ") + QString::number(counter)
          << QStringLiteral("Total categories: ") + QString::number(root.categoryCount()) << QString();
    for (const Node* c : root.sortedChildren()) appendNode(*c, {c->name}, lines);
    return lines.join(QLatin1Char('\n')).trimmed();
}

QList<TopicPlanEntry> suggestionEntries(const CategorySuggestionResult& result) {
    QList<TopicPlanEntry> entries;
    auto entry = [](const QString& topic, const QString& category) {
        TopicPlanEntry e;
        e.topic = topic;
        e.category = category;
        e.hasExplicitCategory = true;
        return e;
    };
    for (const CategoryPathSuggestion& suggestion : result.newCategories) {
        const QStringList segments = CategoryPath::parse(suggestion.path);
        if (segments.isEmpty()) continue;
        entries.append(entry(segments.last(), CategoryPath::join(segments.mid(0, segments.size() - 1))));
    }
    for (const CategoryExpansionSuggestion& expansion : result.expansions) {
        const QString category = CategoryPath::join(CategoryPath::parse(expansion.path));
        for (const QString& sub : expansion.subcategories) {
            const QString topic = sub.trimmed();
            if (!topic.isEmpty()) entries.append(entry(topic, category));
        }
    }
    return entries;
}

QString displayPath(const QString& path) {
    const QString joined = CategoryPath::join(CategoryPath::parse(path));
    return joined.isEmpty() ? path : joined;
}

}  // namespace category_hierarchy

namespace {

const QString kNoKey = QStringLiteral("Add an OpenAI API key to use category insights.");

bool openAiKeyConfigured() { return !ApiConfig::openAiKey().value_or(QString()).isEmpty(); }

QCoro::Task<CategorySuggestionResult> liveSuggest(AdminContext* ctx, int count, QString hierarchy,
                                                  std::optional<QString> guidance) {
    OpenAiAdminAdvisors advisors(ctx->openAi());
    co_return co_await advisors.suggestCategoryHierarchy(count, hierarchy, guidance, PresetCatalog::instance().current());
}

QCoro::Task<CategoryAssessmentResult> liveAssess(AdminContext* ctx, QString hierarchy, std::optional<QString> guidance) {
    OpenAiAdminAdvisors advisors(ctx->openAi());
    co_return co_await advisors.assessCategoryHierarchy(hierarchy, guidance, PresetCatalog::instance().current());
}

// One suggestion or the assessment: an icon beside a title, a reason and chips.
QWidget* adviceCard(const QString& icon, const QString& title, const QString& reason, const QStringList& chips,
                    QWidget* parent) {
    auto* card = new Card(parent);
    card->setBorder(true);
    card->setRadius(14);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(12, 10, 12, 10);
    h->setSpacing(10);
    auto* iconLabel = admin_widgets::plainText(new QLabel(card));
    Icons::setName(iconLabel, icon);
    followTheme(iconLabel, "themeRule.pixmap", [iconLabel, icon](const AppPalette& pal) {
        iconLabel->setPixmap(Icons::pixmap(icon, pal.teal, 20, iconLabel->devicePixelRatioF()));
    });
    h->addWidget(iconLabel, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(6);
    if (!title.isEmpty()) {
        auto* titleLabel = admin_widgets::plainText(new ToneLabel(title, AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, card));
        titleLabel->setWordWrap(true);
        column->addWidget(titleLabel);
    }
    if (!reason.trimmed().isEmpty()) {
        auto* reasonLabel = admin_widgets::plainText(new ToneLabel(reason, AppTheme::type().bodySmall, &AppPalette::ink, title.isEmpty() ? 0.9 : 0.7, card));
        reasonLabel->setWordWrap(true);
        column->addWidget(reasonLabel);
    }
    if (!chips.isEmpty()) {
        auto* row = new QWidget(card);
        row->setObjectName(QStringLiteral("admin.categoryAi.chips"));
        auto* flow = new FlowLayout(row, 6, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const QString& text : chips) flow->addWidget(new Chip(text, Chip::Kind::Action, row));
        column->addWidget(row);
    }
    h->addLayout(column, 1);
    return card;
}

}  // namespace

CategoryIntelligenceSection::CategoryIntelligenceSection(AdminContext& context, QWidget* parent)
    : CategoryIntelligenceSection(context, Advisor{}, parent) {}

CategoryIntelligenceSection::CategoryIntelligenceSection(AdminContext& context, Advisor advisor, QWidget* parent)
    : AdminConsoleSection(context, parent), m_advisor(std::move(advisor)) {
    AdminContext* ctx = &context;
    if (!m_advisor.suggest) {
        m_advisor.suggest = [ctx](int count, QString hierarchy, std::optional<QString> guidance) {
            return liveSuggest(ctx, count, std::move(hierarchy), std::move(guidance));
        };
    }
    if (!m_advisor.assess) {
        m_advisor.assess = [ctx](QString hierarchy, std::optional<QString> guidance) {
            return liveAssess(ctx, std::move(hierarchy), std::move(guidance));
        };
    }
    if (!m_advisor.hasKey) m_advisor.hasKey = openAiKeyConfigured;
    build();
    connect(&context, &AdminContext::changed, this, &CategoryIntelligenceSection::refresh);
    refresh();
}

CategoryIntelligenceSection::~CategoryIntelligenceSection() { m_lifetime.end(); }

void CategoryIntelligenceSection::build() {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    v->addWidget(admin_widgets::subsectionHeader(QStringLiteral("Category intelligence"), QString(), this));

    admin_widgets::FieldOptions options;
    options.hint = QStringLiteral("Focus on gaps or new directions in the catalog.");
    options.minLines = 2;
    options.maxLines = 3;
    v->addWidget(admin_widgets::configTextField(QStringLiteral("AI guidance (optional)"), options, this, nullptr, &m_guidance));
    m_guidance->setObjectName(QStringLiteral("admin.categoryAi.guidance"));

    m_notice = admin_widgets::errorLine(this);
    m_notice->setObjectName(QStringLiteral("admin.categoryAi.notice"));
    v->addWidget(m_notice);

    auto* sliderRow = new QHBoxLayout();
    sliderRow->setSpacing(12);
    m_countLabel = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, this));
    m_countLabel->setObjectName(QStringLiteral("admin.categoryAi.countLabel"));
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("admin.categoryAi.count"));
    m_slider->setRange(kMinCount, kMaxCount);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(1);
    m_slider->setValue(m_count);
    m_slider->setMaximumWidth(320);
    connect(m_slider, &QSlider::valueChanged, this, &CategoryIntelligenceSection::setSuggestionCount);
    sliderRow->addWidget(m_countLabel);
    sliderRow->addWidget(m_slider, 1);
    sliderRow->addStretch(1);
    v->addLayout(sliderRow);

    m_pills = new ActionPillBar(this);
    m_pills->setObjectName(QStringLiteral("admin.categoryAi.pills"));
    v->addWidget(m_pills);

    m_busy = admin_widgets::thinProgressBar(this);
    m_busy->setObjectName(QStringLiteral("admin.categoryAi.busy"));
    v->addWidget(m_busy);
    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.categoryAi.error"));
    v->addWidget(m_errorLine);

    m_results = new QWidget(this);
    m_resultsLayout = new QVBoxLayout(m_results);
    m_resultsLayout->setContentsMargins(0, 0, 0, 0);
    m_resultsLayout->setSpacing(8);
    v->addWidget(m_results);

    auto* buttons = new QWidget(this);
    auto* flow = new FlowLayout(buttons, 12, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    m_toPlan = themedButton(QStringLiteral("Add suggestions to topic plan"), ButtonVariant::kOutlined,
                            QStringLiteral("admin.categoryAi.toPlan"), {}, buttons);
    m_toRuns = themedButton(QStringLiteral("Add suggestions to run progress"), ButtonVariant::kOutlined,
                            QStringLiteral("admin.categoryAi.toRuns"), {}, buttons);
    flow->addWidget(m_toPlan);
    flow->addWidget(m_toRuns);
    v->addWidget(buttons);
    connect(m_toPlan, &QPushButton::clicked, this, &CategoryIntelligenceSection::appendSuggestionsToPlan);
    connect(m_toRuns, &QPushButton::clicked, this, &CategoryIntelligenceSection::addSuggestionsToRunProgress);
}

bool CategoryIntelligenceSection::canCall() const {
    const DeckCatalog& catalog = context().catalog();
    return m_advisor.hasKey() && !catalog.decks().isEmpty() && !m_action && !catalog.isLoading();
}

void CategoryIntelligenceSection::setSuggestionCount(int count) {
    m_count = std::clamp(count, kMinCount, kMaxCount);
    if (m_slider->value() != m_count) m_slider->setValue(m_count);
    m_countLabel->setText(QStringLiteral("Suggestions: ") + QString::number(m_count));
}

void CategoryIntelligenceSection::refresh() {
    const bool hasKey = m_advisor.hasKey();
    std::optional<QString> notice;
    if (!hasKey) notice = kNoKey;
    else if (context().catalog().decks().isEmpty()) notice = QStringLiteral("Refresh decks before requesting insights.");
    admin_widgets::setErrorText(m_notice, notice);
    m_countLabel->setText(QStringLiteral("Suggestions: ") + QString::number(m_count));
    m_slider->setEnabled(!m_action);

    const bool enabled = canCall();
    ActionPillItem assess{m_action == Action::assess ? QStringLiteral("Assessing...") : QStringLiteral("Assess"),
                          QStringLiteral("insights"), m_action == Action::assess, {}};
    ActionPillItem suggest{m_action == Action::suggest ? QStringLiteral("Suggesting...") : QStringLiteral("Suggest"),
                           QStringLiteral("auto_awesome"), m_action == Action::suggest, {}};
    if (enabled) {
        assess.onPressed = [this] { detach(assessHierarchy(), "category assessment"); };
        suggest.onPressed = [this] { detach(suggestHierarchy(), "category suggestions"); };
    }
    m_pills->setItems({assess, suggest});
    m_busy->setVisible(m_action.has_value());
    admin_widgets::setErrorText(m_errorLine, m_error);

    const bool hasAny = m_suggestions && (!m_suggestions->newCategories.isEmpty() || !m_suggestions->expansions.isEmpty());
    m_toPlan->parentWidget()->setVisible(m_suggestions.has_value());
    m_toPlan->setEnabled(hasAny && !m_action);
    m_toRuns->setEnabled(hasAny && !m_action);
}

void CategoryIntelligenceSection::rebuildResults() {
    while (QLayoutItem* item = m_resultsLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    if (m_assessment) {
        QWidget* card = adviceCard(QStringLiteral("insights"), QString(), *m_assessment, {}, m_results);
        card->setObjectName(QStringLiteral("admin.categoryAi.assessment"));
        m_resultsLayout->addWidget(card);
    }
    if (!m_suggestions) return;
    auto heading = [this](const QString& text) {
        auto* label = admin_widgets::plainText(new ToneLabel(text, AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, m_results));
        m_resultsLayout->addWidget(label);
    };
    if (!m_suggestions->newCategories.isEmpty()) {
        heading(QStringLiteral("New categories"));
        for (const CategoryPathSuggestion& s : m_suggestions->newCategories) {
            QWidget* card = adviceCard(QStringLiteral("auto_awesome"), category_hierarchy::displayPath(s.path), s.reason, {}, m_results);
            card->setObjectName(QStringLiteral("admin.categoryAi.newCategory"));
            m_resultsLayout->addWidget(card);
        }
    }
    if (!m_suggestions->expansions.isEmpty()) {
        heading(QStringLiteral("Expand existing categories"));
        for (const CategoryExpansionSuggestion& s : m_suggestions->expansions) {
            QStringList chips;
            for (const QString& sub : s.subcategories) {
                if (!sub.trimmed().isEmpty()) chips.append(sub);
            }
            QWidget* card = adviceCard(QStringLiteral("account_tree"), category_hierarchy::displayPath(s.path), s.reason, chips, m_results);
            card->setObjectName(QStringLiteral("admin.categoryAi.expansion"));
            m_resultsLayout->addWidget(card);
        }
    }
    if (m_suggestions->newCategories.isEmpty() && m_suggestions->expansions.isEmpty()) {
        auto* empty = admin_widgets::plainText(new ToneLabel(QStringLiteral("No category suggestions yet."), AppTheme::type().bodySmall, &AppPalette::ink,
                                    0.6, m_results));
        empty->setObjectName(QStringLiteral("admin.categoryAi.empty"));
        m_resultsLayout->addWidget(empty);
    }
}

std::optional<QString> CategoryIntelligenceSection::guidance() const {
    const QString text = m_guidance->toPlainText().trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QCoro::Task<> CategoryIntelligenceSection::assessHierarchy() {
    if (m_action) co_return;
    if (!m_advisor.hasKey()) {
        context().showMessage(kNoKey);
        co_return;
    }
    if (context().catalog().decks().isEmpty()) {
        context().showMessage(QStringLiteral("Load decks before assessing categories."));
        co_return;
    }
    m_action = Action::assess;
    m_error.reset();
    m_assessment.reset();
    rebuildResults();
    refresh();
    const auto guard = m_lifetime.guard();
    try {
        const QString snapshot = category_hierarchy::buildSnapshot(context().catalog().decks());
        const CategoryAssessmentResult result = co_await m_advisor.assess(snapshot, guidance());
        if (!guard) co_return;
        m_assessment = result.summary;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = admin_rules::errorLineText(e);
    }
    m_action.reset();
    rebuildResults();
    refresh();
}

QCoro::Task<> CategoryIntelligenceSection::suggestHierarchy() {
    if (m_action) co_return;
    if (!m_advisor.hasKey()) {
        context().showMessage(QStringLiteral("Add an OpenAI API key to suggest categories."));
        co_return;
    }
    if (context().catalog().decks().isEmpty()) {
        context().showMessage(QStringLiteral("Load decks before suggesting categories."));
        co_return;
    }
    m_action = Action::suggest;
    m_error.reset();
    m_suggestions.reset();
    rebuildResults();
    refresh();
    const auto guard = m_lifetime.guard();
    try {
        const QString snapshot = category_hierarchy::buildSnapshot(context().catalog().decks());
        CategorySuggestionResult result = co_await m_advisor.suggest(m_count, snapshot, guidance());
        if (!guard) co_return;
        if (result.newCategories.isEmpty() && result.expansions.isEmpty()) {
            m_error = QStringLiteral("No category suggestions returned. Try adding guidance.");
        }
        m_suggestions = std::move(result);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = admin_rules::errorLineText(e);
    }
    m_action.reset();
    rebuildResults();
    refresh();
}

void CategoryIntelligenceSection::appendSuggestionsToPlan() {
    if (!m_suggestions) {
        context().showMessage(QStringLiteral("No category suggestions to add."));
        return;
    }
    if (!context().appendTopicEntries(category_hierarchy::suggestionEntries(*m_suggestions))) {
        context().showMessage(QStringLiteral("All suggested categories are already in the plan."));
    }
}

void CategoryIntelligenceSection::addSuggestionsToRunProgress() {
    if (!m_suggestions) {
        context().showMessage(QStringLiteral("No category suggestions to add."));
        return;
    }
    AdminRuns::of(context()).queue().addTopicEntries(category_hierarchy::suggestionEntries(*m_suggestions));
}
