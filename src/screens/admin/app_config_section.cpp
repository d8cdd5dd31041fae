#include "screens/admin/app_config_section.h"

#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_widgets.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "uikit/floating_label.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace app_config_form {

QString formatNumber(const std::optional<double>& value) {
    if (!value) return {};
    QString text = QString::number(*value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(*value) && *value == std::trunc(*value) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
    return text;
}

QString formatPrice(double value) {
    QString text = QString::number(value, 'f', std::abs(value) >= 1 ? 2 : 3);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    }
    if (text == QLatin1String("-0")) text = QStringLiteral("0");
    return text;
}

std::optional<double> readNumeric(const Json& value) {
    if (value.is_number()) return value.get<double>();
    const auto text = json::text(value);
    if (!text) return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const double number = trimmed.toDouble(&ok);
    if (!ok) return std::nullopt;
    return number;
}

namespace {

std::optional<Json> pricingObject(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    Json parsed = json::parse(trimmed);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<double> firstNumeric(const Json& value, const char* key, const char* fallback) {
    if (json::has(value, key)) {
        if (auto n = readNumeric(json::at(value, key))) return n;
    }
    return readNumeric(json::at(value, fallback));
}

}  // namespace

QList<ModelOption> textModelOptions(const QString& pricingJson) {
    QList<ModelOption> out;
    const auto object = pricingObject(pricingJson);
    if (!object) return out;
    for (const auto& [name, value] : object->items()) {
        std::optional<double> input, output;
        if (value.is_object()) {
            input = firstNumeric(value, "input", "in");
            output = firstNumeric(value, "output", "out");
        }
        QStringList parts;
        if (input) parts << QStringLiteral("$") + formatPrice(*input) + QStringLiteral(" in");
        if (output) parts << QStringLiteral("$") + formatPrice(*output) + QStringLiteral(" out");
        ModelOption option;
        option.id = option.label = QString::fromStdString(name);
        if (!parts.isEmpty()) option.detail = parts.join(QStringLiteral(" / ")) + QStringLiteral(" • /1M tokens");
        if (input && output) option.sortPrice = *input + *output;
        else if (input) option.sortPrice = input;
        else if (output) option.sortPrice = output;
        out << option;
    }
    sortOptions(out);
    return out;
}

QList<ModelOption> imageModelOptions(const QString& pricingJson) {
    QList<ModelOption> out;
    const auto object = pricingObject(pricingJson);
    if (!object) return out;
    for (const auto& [name, value] : object->items()) {
        ModelOption option;
        option.id = option.label = QString::fromStdString(name);
        option.sortPrice = readNumeric(value);
        if (option.sortPrice) option.detail = QStringLiteral("$") + formatPrice(*option.sortPrice) + QStringLiteral(" / image @1024");
        out << option;
    }
    sortOptions(out);
    return out;
}

void sortOptions(QList<ModelOption>& options) {
    std::stable_sort(options.begin(), options.end(), [](const ModelOption& a, const ModelOption& b) {
        if (a.sortPrice.has_value() != b.sortPrice.has_value()) return a.sortPrice.has_value();
        if (a.sortPrice && *a.sortPrice != *b.sortPrice) return *a.sortPrice < *b.sortPrice;
        return a.id.toLower() < b.id.toLower();
    });
}

QList<ModelOption> dropdownOptions(QList<ModelOption> options, const QString& current) {
    options.erase(std::remove_if(options.begin(), options.end(), [](const ModelOption& o) { return o.id.trimmed().isEmpty(); }),
                  options.end());
    const QString model = current.trimmed();
    const bool known = std::any_of(options.begin(), options.end(), [&](const ModelOption& o) { return o.id == model; });
    if (!model.isEmpty() && !known) options.prepend(ModelOption{model, model, std::nullopt, std::nullopt});
    return options;
}

Values fill(const AppConfigOverrides& o) {
    Values v;
    const auto text = [](const std::optional<QString>& stored, const std::optional<QString>& configured) {
        return stored ? *stored : configured.value_or(QString());
    };
    const auto price = [](const std::optional<double>& stored, const std::optional<double>& configured) {
        return formatNumber(stored ? stored : configured);
    };
    const auto integer = [](const std::optional<qint64>& stored, qint64 configured) { return QString::number(stored.value_or(configured)); };
    v[Text::textModel] = text(o.openAiTextModel, ApiConfig::openAiTextModel());
    v[Text::imageModel] = text(o.openAiImageModel, ApiConfig::openAiImageModel());
    v[Text::visionModel] = text(o.openAiVisionModel, ApiConfig::openAiVisionModel());
    v[Text::embeddingModel] = text(o.openAiEmbeddingModel, ApiConfig::openAiEmbeddingModel());
    v[Text::openAiBaseUrl] = text(o.openAiBaseUrl, ApiConfig::openAiBaseUrl());
    v[Text::textPricingJson] = text(o.openAiTextPricingJson, ApiConfig::openAiTextPricingJson());
    v[Text::imagePricingJson] = text(o.openAiImagePricingJson, ApiConfig::openAiImagePricingJson());
    v[Text::coverStylePrompt] = text(o.categoryCoverStylePrompt, ApiConfig::categoryCoverStylePrompt());
    const auto held = ApiConfig::overrides();
    v[Text::topicLimit] = integer(o.topicAdvisorLimit, held && held->topicAdvisorLimit ? *held->topicAdvisorLimit : 12);
    v[Text::goalLimit] = integer(o.homeGoalLimit, ApiConfig::homeGoalLimit());
    v[Text::feedBuffer] = integer(o.homeFeedBuffer, ApiConfig::homeFeedBuffer());
    v.dismissed = o.topicAdvisorDismissed ? *o.topicAdvisorDismissed
                                          : (held && held->topicAdvisorDismissed ? *held->topicAdvisorDismissed : QStringList{});
    v[Text::textInputPrice] = price(o.openAiTextInputPerMillion, ApiConfig::openAiTextInputPerMillion());
    v[Text::textOutputPrice] = price(o.openAiTextOutputPerMillion, ApiConfig::openAiTextOutputPerMillion());
    v[Text::imageCost] = price(o.openAiImage1024Cost, ApiConfig::openAiImage1024Cost());
    v[Text::elevenLabsModel] = text(o.elevenLabsModelId, ApiConfig::elevenLabsModelId());
    v[Text::elevenLabsBaseUrl] = text(o.elevenLabsBaseUrl, ApiConfig::elevenLabsBaseUrl());
    v[Text::defaultVoice] = text(o.elevenLabsVoiceId, ApiConfig::elevenLabsVoiceId());
    v[Text::englishVoice] = text(o.elevenLabsVoiceIdEnglish, ApiConfig::elevenLabsVoiceIdEnglish());
    v[Text::spanishVoice] = text(o.elevenLabsVoiceIdSpanish, ApiConfig::elevenLabsVoiceIdSpanish());
    v[Text::frenchVoice] = text(o.elevenLabsVoiceIdFrench, ApiConfig::elevenLabsVoiceIdFrench());
    v[Text::gridSize] = integer(o.generatorBatchGridDefault, ApiConfig::generatorBatchGridDefault());
    v[Text::cardCount] = integer(o.generatorCardCountDefault, ApiConfig::generatorCardCountDefault());
    v[Text::batchCount] = integer(o.generatorBatchCountDefault, ApiConfig::generatorBatchCountDefault());
    v.flags[int(Flag::generateText)] = o.generatorTextDefault.value_or(ApiConfig::generatorTextDefault());
    v.flags[int(Flag::generateImages)] = o.generatorImageDefault.value_or(ApiConfig::generatorImageDefault());
    v.flags[int(Flag::generateAudio)] = o.generatorAudioDefault.value_or(ApiConfig::generatorAudioDefault());
    v.flags[int(Flag::batchMode)] = o.generatorBatchModeDefault.value_or(ApiConfig::generatorBatchModeDefault());
    v.flags[int(Flag::studioDisabled)] = o.studioGenerationDisabled.value_or(ApiConfig::studioGenerationDisabled());
    return v;
}

namespace {

std::optional<QString> readText(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

std::optional<double> readDouble(const QString& text, const QString& label) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value)) throw AdminFormatError((label + QStringLiteral(" must be a number.")).toStdString());
    return value;
}

// No range is applied: any whole number is written as typed (the readers of these values apply
// their own limits). Only a number past the integer column's range is refused, as it would be
// cut to another number.
struct IntCheck {
    Text field;
    const char* label;
};
constexpr IntCheck kIntChecks[] = {
    {Text::gridSize, "Batch grid size"}, {Text::cardCount, "Card count"}, {Text::batchCount, "Batch count"},
    {Text::topicLimit, "Topic limit"},   {Text::goalLimit, "Goal limit"}, {Text::feedBuffer, "Feed buffer"},
};

std::optional<int> readInt(const Values& values, const IntCheck& check) {
    return admin_rules::readIntColumnField(values[check.field], QString::fromLatin1(check.label));
}

}  // namespace

AppConfigOverrides read(const Values& v) {
    AppConfigOverrides o;
    o.openAiTextModel = readText(v[Text::textModel]);
    o.openAiImageModel = readText(v[Text::imageModel]);
    o.openAiVisionModel = readText(v[Text::visionModel]);
    o.openAiEmbeddingModel = readText(v[Text::embeddingModel]);
    o.openAiTextPricingJson = readText(v[Text::textPricingJson]);
    o.openAiImagePricingJson = readText(v[Text::imagePricingJson]);
    o.categoryCoverStylePrompt = readText(v[Text::coverStylePrompt]);
    o.elevenLabsModelId = readText(v[Text::elevenLabsModel]);
    o.elevenLabsVoiceId = readText(v[Text::defaultVoice]);
    o.elevenLabsVoiceIdEnglish = readText(v[Text::englishVoice]);
    o.elevenLabsVoiceIdSpanish = readText(v[Text::spanishVoice]);
    o.elevenLabsVoiceIdFrench = readText(v[Text::frenchVoice]);
    o.openAiTextInputPerMillion = readDouble(v[Text::textInputPrice], QStringLiteral("Text input cost"));
    o.openAiTextOutputPerMillion = readDouble(v[Text::textOutputPrice], QStringLiteral("Text output cost"));
    o.openAiImage1024Cost = readDouble(v[Text::imageCost], QStringLiteral("Image cost"));
    o.generatorTextDefault = v.flags[int(Flag::generateText)];
    o.generatorImageDefault = v.flags[int(Flag::generateImages)];
    o.generatorAudioDefault = v.flags[int(Flag::generateAudio)];
    o.generatorBatchModeDefault = v.flags[int(Flag::batchMode)];
    o.studioGenerationDisabled = v.flags[int(Flag::studioDisabled)];
    o.generatorBatchGridDefault = readInt(v, kIntChecks[0]);
    o.generatorCardCountDefault = readInt(v, kIntChecks[1]);
    o.generatorBatchCountDefault = readInt(v, kIntChecks[2]);
    o.topicAdvisorLimit = readInt(v, kIntChecks[3]);
    o.homeGoalLimit = readInt(v, kIntChecks[4]);
    o.homeFeedBuffer = readInt(v, kIntChecks[5]);
    o.openAiBaseUrl = readText(v[Text::openAiBaseUrl]);
    o.elevenLabsBaseUrl = readText(v[Text::elevenLabsBaseUrl]);
    o.topicAdvisorDismissed = v.dismissed;
    return o;
}

}  // namespace app_config_form

using namespace app_config_form;

namespace {

constexpr int kDetailRole = Qt::UserRole + 1;

// An entry of an open model list: the model name and, below it, its muted price line.
class ModelOptionDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize base = QStyledItemDelegate::sizeHint(option, index);
        if (index.data(kDetailRole).toString().isEmpty()) return base;
        return QSize(base.width(), base.height() + option.fontMetrics.height());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QString detail = index.data(kDetailRole).toString();
        if (detail.isEmpty()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QString label = opt.text;
        opt.text.clear();
        opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QRect box = option.rect.adjusted(8, 2, -8, -2);
        const int line = option.fontMetrics.height();
        painter->save();
        painter->setPen(opt.palette.color(QPalette::Text));
        painter->drawText(QRect(box.left(), box.top(), box.width(), line), Qt::AlignVCenter | Qt::AlignLeft, label);
        QColor muted = opt.palette.color(QPalette::Text);
        muted.setAlphaF(0.6);
        painter->setPen(muted);
        painter->drawText(QRect(box.left(), box.top() + line, box.width(), line), Qt::AlignVCenter | Qt::AlignLeft,
                          option.fontMetrics.elidedText(detail, Qt::ElideRight, box.width()));
        painter->restore();
    }
};

// A group heading that opens and closes its body.
QWidget* group(const QString& title, bool open, QVBoxLayout* into, QWidget* parent) {
    auto* header = new QToolButton(parent);
    header->setText(title);
    header->setObjectName(QStringLiteral("admin.config.group"));
    header->setCheckable(true);
    header->setChecked(open);
    header->setAutoRaise(true);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setCursor(Qt::PointingHandCursor);
    header->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 4px 0; }"));
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    const auto pal = AppPaletteContext::palette(parent);
    const auto icon = [pal](bool on) { return Icons::icon(on ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), pal.ink, 18); };
    header->setIcon(icon(open));
    auto* body = new QWidget(parent);
    body->setVisible(open);
    QObject::connect(header, &QToolButton::toggled, body, [header, body, icon](bool on) {
        body->setVisible(on);
        header->setIcon(icon(on));
    });
    into->addWidget(header, 0, Qt::AlignLeft);
    into->addWidget(body);
    return body;
}

}  // namespace

AppConfigSection::AppConfigSection(AdminContext& context, QWidget* parent)
    : AdminConsoleSection(context, parent), m_store(AppConfigStore::instance()) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);

    m_notice = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this));
    m_notice->setObjectName(QStringLiteral("admin.config.notice"));
    m_notice->setWordWrap(true);
    v->addWidget(m_notice);
    m_loading = admin_widgets::thinProgressBar(this);
    v->addWidget(m_loading);
    m_storeError = admin_widgets::errorLine(this);
    m_storeError->setObjectName(QStringLiteral("admin.config.storeError"));
    v->addWidget(m_storeError);
    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.config.error"));
    v->addWidget(m_errorLine);

    const auto textField = [this](Text t, const QString& label, int width, FlowLayout* flow, QWidget* row) {
        admin_widgets::FieldOptions options;
        options.width = width;
        QLineEdit* edit = nullptr;
        flow->addWidget(admin_widgets::configTextField(label, options, row, &edit));
        edit->setObjectName(QStringLiteral("admin.config.field.%1").arg(static_cast<int>(t)));
        m_fields[static_cast<int>(t)] = edit;
    };
    const auto modelField = [this](int index, Text t, const QString& label, FlowLayout* flow, QWidget* row) {
        auto* stack = new QStackedWidget(row);
        stack->setFixedWidth(240);
        auto* comboBox = new QWidget(stack);
        auto* cv = new QVBoxLayout(comboBox);
        cv->setContentsMargins(0, FloatingLabel::kRoomAbove, 0, 0);
        cv->setSpacing(0);
        auto* combo = new QComboBox(comboBox);
        combo->setObjectName(QStringLiteral("admin.config.model.%1").arg(static_cast<int>(t)));
        combo->setItemDelegate(new ModelOptionDelegate(combo));
        cv->addWidget(combo);
        FloatingLabel::attach(combo, label);
        stack->addWidget(comboBox);
        admin_widgets::FieldOptions options;
        QLineEdit* edit = nullptr;
        stack->addWidget(admin_widgets::configTextField(label, options, stack, &edit));
        edit->setObjectName(QStringLiteral("admin.config.field.%1").arg(static_cast<int>(t)));
        m_fields[static_cast<int>(t)] = edit;
        m_modelStacks[index] = stack;
        m_modelCombos[index] = combo;
        connect(combo, &QComboBox::activated, this, [this, combo, edit](int i) {
            if (locked()) return;
            const QString id = combo->itemData(i).toString();
            if (edit->text() != id) edit->setText(id);
            m_dirty = true;
            refresh();
        });
        flow->addWidget(stack);
    };
    const auto jsonField = [this](int index, Text t, const QString& label, FlowLayout* flow, QWidget* row) {
        admin_widgets::FieldOptions options;
        options.width = 420;
        options.minLines = 3;
        options.maxLines = 6;
        QPlainTextEdit* edit = nullptr;
        flow->addWidget(admin_widgets::configTextField(label, options, row, nullptr, &edit));
        edit->setObjectName(QStringLiteral("admin.config.field.%1").arg(static_cast<int>(t)));
        m_pricingJson[index] = edit;
    };
    const auto flowIn = [](QWidget* body) {
        auto* bv = new QVBoxLayout(body);
        bv->setContentsMargins(0, 4, 0, 8);
        FlowLayout* flow = nullptr;
        auto* row = admin_widgets::controlsRow(body, &flow);
        bv->addWidget(row);
        return std::pair{flow, row};
    };

    {
        auto [flow, row] = flowIn(group(QStringLiteral("OpenAI models"), true, v, this));
        modelField(0, Text::textModel, QStringLiteral("Text model"), flow, row);
        modelField(1, Text::imageModel, QStringLiteral("Image model"), flow, row);
        modelField(2, Text::visionModel, QStringLiteral("Vision model"), flow, row);
        textField(Text::embeddingModel, QStringLiteral("Embedding model"), 220, flow, row);
        textField(Text::openAiBaseUrl, QStringLiteral("Base URL"), 320, flow, row);
    }
    {
        auto [flow, row] = flowIn(group(QStringLiteral("OpenAI pricing"), false, v, this));
        textField(Text::textInputPrice, QStringLiteral("Text input $/1M"), 240, flow, row);
        textField(Text::textOutputPrice, QStringLiteral("Text output $/1M"), 240, flow, row);
        textField(Text::imageCost, QStringLiteral("Image 1024 cost"), 240, flow, row);
        jsonField(0, Text::textPricingJson, QStringLiteral("Text pricing JSON"), flow, row);
        jsonField(1, Text::imagePricingJson, QStringLiteral("Image pricing JSON"), flow, row);
    }
    {
        auto [flow, row] = flowIn(group(QStringLiteral("ElevenLabs voices"), false, v, this));
        textField(Text::elevenLabsModel, QStringLiteral("Model ID"), 240, flow, row);
        textField(Text::elevenLabsBaseUrl, QStringLiteral("Base URL"), 320, flow, row);
        textField(Text::defaultVoice, QStringLiteral("Default voice"), 240, flow, row);
        textField(Text::englishVoice, QStringLiteral("English voice"), 240, flow, row);
        textField(Text::spanishVoice, QStringLiteral("Spanish voice"), 240, flow, row);
        textField(Text::frenchVoice, QStringLiteral("French voice"), 240, flow, row);
    }
    {
        auto* body = group(QStringLiteral("Generation defaults"), false, v, this);
        auto* bv = new QVBoxLayout(body);
        bv->setContentsMargins(0, 4, 0, 8);
        const QStringList labels = {QStringLiteral("Generate text by default"), QStringLiteral("Generate images by default"),
                                    QStringLiteral("Generate audio by default"), QStringLiteral("Batch image mode by default"),
                                    QStringLiteral("Disable Studio generation")};
        for (int i = 0; i < kFlagCount; ++i) {
            auto* line = new QWidget(body);
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(10);
            auto* toggle = new ToggleSwitch(line);
            toggle->setObjectName(QStringLiteral("admin.config.flag.%1").arg(i));
            toggle->setAccessibleName(labels[i]);
            connect(toggle, &QAbstractButton::clicked, this, [this] {
                m_dirty = true;
                refresh();
            });
            m_flags[i] = toggle;
            h->addWidget(toggle);
            h->addWidget(admin_widgets::plainText(new ToneLabel(labels[i], AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, line)));
            h->addStretch(1);
            bv->addWidget(line);
        }
        FlowLayout* flow = nullptr;
        auto* row = admin_widgets::controlsRow(body, &flow);
        textField(Text::gridSize, QStringLiteral("Batch grid size"), 240, flow, row);
        textField(Text::cardCount, QStringLiteral("Card count"), 240, flow, row);
        textField(Text::batchCount, QStringLiteral("Batch count"), 240, flow, row);
        bv->addWidget(row);
    }
    {
        auto [flow, row] = flowIn(group(QStringLiteral("Home feed"), false, v, this));
        textField(Text::goalLimit, QStringLiteral("Goal limit"), 240, flow, row);
        textField(Text::feedBuffer, QStringLiteral("Feed buffer"), 240, flow, row);
    }
    // The cover style prompt and the topic advisor's values have no field here: the cover block
    // and the advisor show them, and the form reads and fills the one copy the console keeps.

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_save = new BusyButton(QStringLiteral("Save changes"), QStringLiteral("save"), QStringLiteral("Saving..."), "filled", this);
    m_save->setObjectName(QStringLiteral("admin.config.save"));
    m_save->setBusyIcon(QStringLiteral("sync"));
    connect(m_save, &QPushButton::clicked, this, [this] { detach(save(), "configuration save"); });
    buttons->addWidget(m_save);
    m_discard = new QPushButton(QStringLiteral("Discard changes"), this);
    m_discard->setObjectName(QStringLiteral("admin.config.discard"));
    connect(m_discard, &QPushButton::clicked, this, &AppConfigSection::discard);
    buttons->addWidget(m_discard);
    buttons->addStretch(1);
    v->addLayout(buttons);

    for (auto* edit : m_fields) {
        if (edit) connect(edit, &QLineEdit::textChanged, this, &AppConfigSection::markDirty);
    }
    // Typing a cover style counts as an edit of this form; the advisor's values do not.
    connect(&context, &AdminContext::coverStylePromptTyped, this, &AppConfigSection::markDirty);
    connect(&context, &AdminContext::configFormSaved, this, &AppConfigSection::markClean);
    for (auto* edit : m_pricingJson) {
        connect(edit, &QPlainTextEdit::textChanged, this, &AppConfigSection::markDirty);
        connect(edit, &QPlainTextEdit::textChanged, this, &AppConfigSection::refreshDropdowns);
    }
    for (int i = 0; i < 3; ++i) connect(m_fields[int(Text::textModel) + i], &QLineEdit::textChanged, this, &AppConfigSection::refreshDropdowns);

    context.setConfigForm(this);
    connect(&m_store.overrides(), &ObservableSignal::changed, this, &AppConfigSection::handleStoreUpdate);
    connect(&m_store.isLoading(), &ObservableSignal::changed, this, &AppConfigSection::refresh);
    connect(&m_store.error(), &ObservableSignal::changed, this, &AppConfigSection::refresh);
    fillFrom(m_store.overrides().value(), false);
    // A cover style typed before the form was made is an edit of it.
    m_dirty = context.coverStylePromptUnsaved();
    refresh();
}

AppConfigSection::~AppConfigSection() { m_lifetime.end(); }

void AppConfigSection::headerAction() { detach(m_store.refresh(true), "configuration reload"); }

bool AppConfigSection::headerActionEnabled() const { return !m_saving; }

QComboBox* AppConfigSection::modelDropdown(Text text) const {
    const int index = static_cast<int>(text) - static_cast<int>(Text::textModel);
    return index >= 0 && index < 3 ? m_modelCombos[index] : nullptr;
}

QPushButton* AppConfigSection::saveButton() const { return m_save; }

Values AppConfigSection::values() const {
    Values out;
    for (int i = 0; i < kTextCount; ++i) {
        if (m_fields[i]) out.texts[i] = m_fields[i]->text();
    }
    out[Text::textPricingJson] = m_pricingJson[0]->toPlainText();
    out[Text::imagePricingJson] = m_pricingJson[1]->toPlainText();
    for (int i = 0; i < kFlagCount; ++i) out.flags[i] = m_flags[i]->isChecked();
    out[Text::coverStylePrompt] = context().coverStylePrompt();
    out[Text::topicLimit] = context().topicAdvisorLimitText();
    out.dismissed = context().topicAdvisorDismissed();
    return out;
}

void AppConfigSection::fillFrom(const AppConfigOverrides& overrides, bool notify, bool discard) {
    m_applying = true;
    const Values v = fill(overrides);
    for (int i = 0; i < kTextCount; ++i) {
        if (m_fields[i] && m_fields[i]->text() != v.texts[i]) m_fields[i]->setText(v.texts[i]);
    }
    if (m_pricingJson[0]->toPlainText() != v[Text::textPricingJson]) m_pricingJson[0]->setPlainText(v[Text::textPricingJson]);
    if (m_pricingJson[1]->toPlainText() != v[Text::imagePricingJson]) m_pricingJson[1]->setPlainText(v[Text::imagePricingJson]);
    for (int i = 0; i < kFlagCount; ++i) m_flags[i]->setChecked(v.flags[i]);
    context().fillSharedConfig(v, discard);
    m_dirty = false;
    m_error.reset();
    m_applying = false;
    if (notify) refresh();
}

void AppConfigSection::markDirty() {
    if (m_applying || m_dirty) return;
    m_dirty = true;
    refresh();
}

void AppConfigSection::handleStoreUpdate() {
    if (!m_dirty) fillFrom(m_store.overrides().value(), true);
}

void AppConfigSection::setCoverStylePrompt(const QString& text) { context().setCoverStylePrompt(text, true); }
void AppConfigSection::setTopicAdvisorLimitText(const QString& text) { context().setTopicAdvisorLimitText(text, true); }
void AppConfigSection::setTopicAdvisorDismissed(const QStringList& titles) { context().setTopicAdvisorDismissed(titles); }

void AppConfigSection::markClean() {
    m_dirty = false;
    refresh();
}

bool AppConfigSection::locked() const { return m_saving || m_store.isLoading().value(); }

void AppConfigSection::refreshDropdowns() {
    const QList<ModelOption> text = textModelOptions(m_pricingJson[0]->toPlainText());
    const QList<ModelOption> image = imageModelOptions(m_pricingJson[1]->toPlainText());
    const std::array<const QList<ModelOption>*, 3> lists = {&text, &image, &text};
    for (int i = 0; i < 3; ++i) {
        auto* edit = m_fields[int(Text::textModel) + i];
        const QString current = edit->text().trimmed();
        const auto options = dropdownOptions(*lists[i], current);
        auto* combo = m_modelCombos[i];
        if (options.isEmpty()) {
            m_modelStacks[i]->setCurrentIndex(1);
            continue;
        }
        m_modelStacks[i]->setCurrentIndex(0);
        const QSignalBlocker block(combo);
        combo->clear();
        for (const auto& option : options) {
            combo->addItem(option.label, option.id);
            combo->setItemData(combo->count() - 1, option.detail.value_or(QString()), kDetailRole);
        }
        combo->setCurrentIndex(current.isEmpty() ? -1 : combo->findData(current));
    }
}

void AppConfigSection::refresh() {
    const bool backend = ApiConfig::hasSupabase();
    if (backend) {
        m_notice->setFullText(QStringLiteral("These values apply to every device and backend worker."));
        m_notice->setTone(&AppPalette::ink, 0.6);
        m_notice->setFont(AppTheme::type().bodySmall.font());
    } else {
        m_notice->setFullText(QStringLiteral("Supabase is not configured. Add SUPABASE_URL and SUPABASE_ANON_KEY first."));
        m_notice->setTone(&AppPalette::coral, 1.0);
        m_notice->setFont(AppTheme::type().bodySmall.withWeight(600).font());
    }
    m_loading->setVisible(m_store.isLoading().value());
    admin_widgets::setErrorText(m_storeError, m_store.error().value());
    admin_widgets::setErrorText(m_errorLine, m_error);
    const bool isLocked = locked();
    for (auto* edit : m_fields) {
        if (edit) edit->setEnabled(!isLocked);
    }
    for (auto* edit : m_pricingJson) edit->setEnabled(!isLocked);
    for (auto* combo : m_modelCombos) combo->setEnabled(!isLocked);
    for (auto* toggle : m_flags) toggle->setEnabled(!isLocked);
    m_save->setBusy(m_saving);
    m_save->setAvailable(backend && !isLocked && m_dirty);
    m_discard->setEnabled(!isLocked);
    refreshDropdowns();
    emit headerStateChanged();
}

QCoro::Task<> AppConfigSection::save() {
    if (m_saving) co_return;
    m_saving = true;
    m_error.reset();
    refresh();
    const auto guard = m_lifetime.guard();
    try {
        const AppConfigOverrides overrides = read(values());
        co_await m_store.update(overrides);
        if (!guard) co_return;
        m_dirty = false;
        context().markSharedConfigSaved();
        context().showMessage(QStringLiteral("App configuration updated."));
    } catch (const AdminFormatError& e) {
        if (!guard) co_return;
        m_error = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = failureMessage(QString::fromUtf8(e.what()));
    }
    m_saving = false;
    refresh();
}

void AppConfigSection::discard() {
    // Refilled at once from the value held, so the edits go even when the reload brings nothing new.
    fillFrom(m_store.overrides().value(), true, true);
    detach(m_store.refresh(true), "configuration reload");
}
