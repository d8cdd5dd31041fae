/*
 * Lets an admin keep the map of which grammar domains a language supports and work through what
 * the deck audit found. Three lists live in memory: entries and issues, each drawn as rows, and
 * audit results, which show only in the chips of an entry's row and in its results sheet. A
 * typical action is a coroutine that sets a busy flag, calls refresh(), awaits a service, changes
 * the list and rebuilds the rows from it. After a wait, a coroutine checks its guard on m_lifetime
 * before it touches the section again. tabEntered() starts the first loads; the constructor only
 * builds widgets.
 */
#include "screens/admin/grammar_coverage_section.h"

#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/grammar_coverage_rules.h"
#include "services/generation_job_service.h"
#include "services/grammar_support_service.h"
#include "services/supabase_deck_service.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/bottom_sheet.h"
#include "uikit/card.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"
#include "utils/category_path.h"
#include "widgets/section_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace gr = grammar_rules;

namespace {

// Joins language and domain in the titles of the rows and of the results sheet.
const QString kDot = QStringLiteral(" \u2022 ");

// The text for an error line or a message. An AdminFormatError in queueAudit() does not come
// through here; its own text is shown unchanged.
QString errorText(const std::exception& e) { return admin_rules::errorLineText(e); }

// A chip in a colour: text, 40 % border and 10 % background of it; neutral without a colour.
QLabel* chip(const QString& text, std::optional<QColor AppPalette::*> tone, QWidget* parent) {
    auto* label = admin_widgets::plainText(new QLabel(text, parent));
    if (tone) {
        // The lambda keeps the pointer to the palette member, not a colour, and reads the colour
        // from the palette it is handed. No theme's value is fixed when the chip is built.
        setThemedStyleSheet(label, [slot = *tone](const AppPalette& pal) {
            const QColor color = pal.*slot;
            // HexArgb writes the alpha too, so a 40 % border becomes #66 followed by the colour.
            // The default name format drops the alpha and would make border and background opaque.
            return QStringLiteral("QLabel { color: %1; border: 1px solid %2; background: %3; border-radius: 10px; "
                                  "padding: 2px 8px; font-weight: 600; }")
                .arg(color.name(QColor::HexArgb), AppPalette::withOpacity(color, 0.4).name(QColor::HexArgb),
                     AppPalette::withOpacity(color, 0.1).name(QColor::HexArgb));
        });
    } else {
        // The same colour fills border and background, so the border does not stand out, yet it
        // keeps the chip the same size as a coloured one.
        setThemedStyleSheet(label, [=](const AppPalette& pal) {
            return QStringLiteral("QLabel { color: %1; border: 1px solid %2; background: %2; border-radius: 10px; "
                                  "padding: 2px 8px; }")
                .arg(AppPalette::withOpacity(pal.ink, 0.6).name(QColor::HexArgb), pal.line.name(QColor::HexArgb));
        });
    }
    return label;
}

// Used for map entries and for audit results, so both show the flag in the same words and colours.
QLabel* supportChip(bool supported, QWidget* parent) {
    return chip(supported ? QStringLiteral("Supported") : QStringLiteral("Unsupported"), supported ? &AppPalette::teal : &AppPalette::coral,
                parent);
}

// The card starts without a parent; the layout it is added to later gives it one. The object name
// is shared by all rows of a kind, so it does not identify a single row.
Card* rowCard(const QString& name) {
    auto* card = new Card;
    card->setObjectName(name);
    card->setBorder(true);
    card->setRadius(14);
    return card;
}

// Wraps because it also shows stored reasons, whose length is not limited here.
ToneLabel* muted(const QString& text, QWidget* parent) {
    auto* label = admin_widgets::plainText(new ToneLabel(text, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, parent));
    label->setWordWrap(true);
    return label;
}

QToolButton* iconButton(const QString& icon, const QString& tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    // Drawn at 18 px to match the icon size set below; change both together or the icon gets
    // scaled.
    setThemedIcon(button, [icon](const AppPalette& pal) { return Icons::icon(icon, pal.ink, 18); });
    button->setIconSize(QSize(18, 18));
    return button;
}

// `out` must be a valid pointer, as the switch is handed back through it. `label` may be null,
// which is how the audit switches call it, since their text does not change with the state.
QWidget* labelledSwitch(const QString& text, ToggleSwitch** out, ToneLabel** label, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    *out = new ToggleSwitch(box);
    h->addWidget(*out);
    auto* l = admin_widgets::plainText(new ToneLabel(text, AppTheme::type().bodyMedium, &AppPalette::ink, 0.9, box));
    h->addWidget(l);
    if (label) *label = l;
    return box;
}

// A list inside a ListBox: rows 10 px apart in a scroll area.
admin_widgets::ListBox* listBox(int height, QVBoxLayout** layout, const QString& name, QWidget* parent) {
    // Neither the list nor the scroll area gets a parent here: setWidget() takes over the list,
    // and the scroll area is handed to the box. The layout belongs to the list, so the pointer
    // given to the caller is valid only as long as that list lives.
    auto* list = new QWidget;
    *layout = new QVBoxLayout(list);
    (*layout)->setContentsMargins(0, 0, 6, 0);
    (*layout)->setSpacing(10);
    auto* scroll = new QScrollArea;
    // Without this the list would keep its own size and would not follow the width of the box or
    // grow with rows added later.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(list);
    auto* box = new admin_widgets::ListBox(height, scroll, parent);
    box->setObjectName(name);
    return box;
}

// Empties a row list before it is filled again. takeAt() hands over the item, so it is deleted
// here. The widgets go through deleteLater(), because a rebuild can follow from a click on a
// button inside one of these very rows.
void clearLayout(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        // The stretch at the end of a list has no widget, so for it only the item is deleted.
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
}

}  // namespace

// Builds the entry form, the entry list, the audit controls and the issue list from top to bottom.
// No service is called here.
GrammarCoverageSection::GrammarCoverageSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    FlowLayout* flow = nullptr;
    auto* controls = admin_widgets::controlsRow(this, &flow);
    flow->setSpacing(12);
    flow->setItemsCenteredVertically(true);
    // One options object serves all the fields, and only its width is changed in between. A new
    // field put in without setting a width takes over that of the field before it.
    admin_widgets::FieldOptions options;
    options.width = 160;
    flow->addWidget(admin_widgets::configTextField(QStringLiteral("Language filter"), options, controls, &m_language));
    m_language->setObjectName(QStringLiteral("admin.grammar.language"));
    // This field has two uses: it filters loadEntries() and loadResults(), and it is the language
    // of the entry that saveEntry() stores. The preset text narrows the first load to one
    // language.
    m_language->setText(QStringLiteral("French"));
    options.width = 220;
    flow->addWidget(admin_widgets::configTextField(QStringLiteral("Domain"), options, controls, &m_domain));
    m_domain->setObjectName(QStringLiteral("admin.grammar.domain"));
    flow->addWidget(labelledSwitch(QStringLiteral("Supported"), &m_supported, &m_supportedLabel, controls));
    m_supported->setObjectName(QStringLiteral("admin.grammar.supported"));
    // Set before the connection below; the label already reads "Supported", so nothing has to
    // update it.
    m_supported->setChecked(true);
    connect(m_supported, &ToggleSwitch::toggled, this, [this](bool on) {
        m_supportedLabel->setFullText(on ? QStringLiteral("Supported") : QStringLiteral("Unsupported"));
    });
    options.width = 280;
    flow->addWidget(admin_widgets::configTextField(QStringLiteral("Reason (optional)"), options, controls, &m_reason));
    m_reason->setObjectName(QStringLiteral("admin.grammar.reason"));
    m_save = new BusyButton(QStringLiteral("Save entry"), QStringLiteral("save"), QStringLiteral("Saving..."), ButtonVariant::kFilled, controls);
    m_save->setObjectName(QStringLiteral("admin.grammar.save"));
    // A slot cannot wait for a coroutine, so the task is detached. A second click while a save
    // runs ends at the m_saving check in saveEntry().
    connect(m_save, &QPushButton::clicked, this, [this] { detach(saveEntry(), "grammar save"); });
    flow->addWidget(m_save);
    // Busy text and label are the same: refresh() only switches whether this button is available
    // and does not put it into the busy state.
    m_load = new BusyButton(QStringLiteral("Load"), QStringLiteral("refresh"), QStringLiteral("Load"), ButtonVariant::kOutlined, controls);
    m_load->setObjectName(QStringLiteral("admin.grammar.load"));
    connect(m_load, &QPushButton::clicked, this, [this] { detach(loadEntries(), "grammar load"); });
    flow->addWidget(m_load);
    v->addWidget(controls);
    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.grammar.error"));
    v->addWidget(m_errorLine);
    // Rows go in through m_entriesLayout, while the box itself shows the placeholder when there
    // are none.
    m_entriesBox = listBox(kEntriesHeight, &m_entriesLayout, QStringLiteral("admin.grammar.entries"), this);
    v->addWidget(m_entriesBox);

    v->addSpacing(8);
    v->addWidget(admin_widgets::subsectionHeader(QStringLiteral("Deck audit results"),
                                                 QStringLiteral("Audit grammar decks against the coverage map and review issues here."), this));
    FlowLayout* auditFlow = nullptr;
    auto* audit = admin_widgets::controlsRow(this, &auditFlow);
    auditFlow->setSpacing(12);
    auditFlow->setItemsCenteredVertically(true);
    options.width = 120;
    auditFlow->addWidget(admin_widgets::configTextField(QStringLiteral("Limit"), options, audit, &m_limit));
    m_limit->setObjectName(QStringLiteral("admin.grammar.limit"));
    // The same number as kDefaultAuditLimit, which applies when the field is emptied.
    m_limit->setText(QStringLiteral("200"));
    // Only a hint for on-screen keyboards. Other text can still be typed, so auditRequest() has to
    // check the number itself.
    m_limit->setInputMethodHints(Qt::ImhDigitsOnly);
    options.width = 180;
    // Separate from the language field of the form, and empty at first. With nothing in it,
    // loadIssues() passes no language and the audit request contains none. Both the audit and the
    // issue list read it.
    auditFlow->addWidget(admin_widgets::configTextField(QStringLiteral("Language filter"), options, audit, &m_auditLanguage));
    m_auditLanguage->setObjectName(QStringLiteral("admin.grammar.auditLanguage"));
    auditFlow->addWidget(labelledSwitch(QStringLiteral("Force AI refresh"), &m_forceAi, nullptr, audit));
    m_forceAi->setObjectName(QStringLiteral("admin.grammar.forceAi"));
    auditFlow->addWidget(labelledSwitch(QStringLiteral("Open only"), &m_openOnly, nullptr, audit));
    m_openOnly->setObjectName(QStringLiteral("admin.grammar.openOnly"));
    // Read when loadIssues() runs; flipping the switch does not load anything by itself.
    m_openOnly->setChecked(true);
    m_runAudit = new BusyButton(QStringLiteral("Run AI audit"), QStringLiteral("fact_check"), QStringLiteral("Queuing..."),
                                ButtonVariant::kFilled, audit);
    m_runAudit->setObjectName(QStringLiteral("admin.grammar.runAudit"));
    connect(m_runAudit, &QPushButton::clicked, this, [this] { detach(queueAudit(), "grammar audit"); });
    auditFlow->addWidget(m_runAudit);
    m_loadIssues = new BusyButton(QStringLiteral("Load issues"), QStringLiteral("refresh"), QStringLiteral("Load issues"),
                                  ButtonVariant::kOutlined, audit);
    m_loadIssues->setObjectName(QStringLiteral("admin.grammar.loadIssues"));
    connect(m_loadIssues, &QPushButton::clicked, this, [this] { detach(loadIssues(), "grammar issues"); });
    auditFlow->addWidget(m_loadIssues);
    // Holds the place of the job chip in the row. refresh() puts a new chip in and hides the
    // holder while there is no job.
    m_queuedHolder = new QWidget(audit);
    auto* qh = new QHBoxLayout(m_queuedHolder);
    qh->setContentsMargins(0, 0, 0, 0);
    auditFlow->addWidget(m_queuedHolder);
    v->addWidget(audit);
    m_auditErrorLine = admin_widgets::errorLine(this);
    m_auditErrorLine->setObjectName(QStringLiteral("admin.grammar.auditError"));
    v->addWidget(m_auditErrorLine);
    m_issuesBox = listBox(kIssuesHeight, &m_issuesLayout, QStringLiteral("admin.grammar.issues"), this);
    v->addWidget(m_issuesBox);

    // Puts the empty lists, placeholders and buttons into their first state. This has to come
    // last: either call ends in refresh(), which uses widgets of both halves of the page.
    rebuildEntries();
    rebuildIssues();
}

// Ends the guards before any member is destroyed. A coroutine still waiting for a service then
// sees its guard fail when it resumes and returns without using the section.
GrammarCoverageSection::~GrammarCoverageSection() { m_lifetime.end(); }

// Loads each list on the first visit only. The flags are also set after a failed load, so coming
// back does not try again; the load buttons do that for entries and issues. When the service is
// missing the flag stays off and the next visit tries once more, silently for entries and issues.
void GrammarCoverageSection::tabEntered() {
    if (!m_loaded) detach(loadEntries(true), "grammar load");
    if (!m_issuesLoaded) detach(loadIssues(true), "grammar issues");
    if (!m_resultsLoaded) detach(loadResults(), "grammar results");
}

// Brings buttons, error lines, job chip and placeholders in line with the members, without
// touching the rows. Callers change the members first and then call this, or a rebuild that ends
// in it.
void GrammarCoverageSection::refresh() {
    m_save->setBusy(m_saving);
    m_load->setAvailable(!m_loading);
    admin_widgets::setErrorText(m_errorLine, m_error);
    m_runAudit->setBusy(m_auditQueuing);
    m_loadIssues->setAvailable(!m_issuesLoading);
    admin_widgets::setErrorText(m_auditErrorLine, m_auditError);
    // The chip is replaced on each call rather than updated. The pointer is cleared at once so
    // that the next call cannot delete the same chip again.
    if (m_queuedChip) {
        m_queuedChip->deleteLater();
        m_queuedChip = nullptr;
    }
    if (m_auditJobId) {
        m_queuedChip = admin_widgets::queuedChip(*m_auditJobId, m_queuedHolder);
        m_queuedHolder->layout()->addWidget(m_queuedChip);
    }
    m_queuedHolder->setVisible(m_auditJobId.has_value());
    // The placeholder depends on the list first and the flag second: with 12 entries in memory a
    // reload keeps showing them, and the loading text appears only while the list is empty. The
    // texts are wrapped in std::optional to give both branches a common type with std::nullopt.
    m_entriesBox->setPlaceholder(m_entries.isEmpty() ? std::optional(m_loading ? QStringLiteral("Loading grammar map...")
                                                                               : QStringLiteral("No grammar entries loaded."))
                                                     : std::nullopt);
    m_issuesBox->setPlaceholder(m_issues.isEmpty() ? std::optional(m_issuesLoading ? QStringLiteral("Loading grammar issues...")
                                                                                   : QStringLiteral("No grammar issues found."))
                                                   : std::nullopt);
}

// Needed after a change to m_results as well as to m_entries, because each row works out its chips
// from the results while it is built.
void GrammarCoverageSection::rebuildEntries() {
    clearLayout(m_entriesLayout);
    for (const auto& e : m_entries) m_entriesLayout->addWidget(entryRow(e));
    // Takes up the free height, so a few rows stay at the top instead of spreading over the box.
    // clearLayout() removes it again.
    m_entriesLayout->addStretch(1);
    refresh();
}

// Issue rows depend on m_issues alone, so new results or entries do not call for this.
void GrammarCoverageSection::rebuildIssues() {
    clearLayout(m_issuesLayout);
    for (const auto& i : m_issues) m_issuesLayout->addWidget(issueRow(i));
    m_issuesLayout->addStretch(1);
    refresh();
}

// Builds a row as a snapshot of the entry and of the results that match it now. It does not update
// itself; a change shows after the next rebuildEntries().
QWidget* GrammarCoverageSection::entryRow(const GrammarSupportEntry& entry) {
    const auto results = gr::resultsForEntry(m_results, entry);
    const int unsupported = gr::unsupportedCount(results);
    auto* card = rowCard(QStringLiteral("admin.grammar.entry"));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(6);
    auto* top = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    left->setSpacing(2);
    auto* title = admin_widgets::plainText(new ToneLabel(entry.language + kDot + entry.domain, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, card));
    title->setWordWrap(true);
    left->addWidget(title);
    // A reason of blanks only counts as none, which avoids an empty line under the title.
    if (entry.reason && !entry.reason->trimmed().isEmpty()) left->addWidget(muted(*entry.reason, card));
    // The stretch gives spare width to the text, so the chip and the buttons keep to the right
    // edge.
    top->addLayout(left, 1);
    auto* right = new QVBoxLayout();
    right->setSpacing(2);
    right->addWidget(supportChip(entry.supported, card), 0, Qt::AlignRight);
    auto* buttons = new QHBoxLayout();
    auto* edit = iconButton(QStringLiteral("edit"), QStringLiteral("Edit entry"), card);
    auto* remove = iconButton(QStringLiteral("delete"), QStringLiteral("Delete entry"), card);
    edit->setObjectName(QStringLiteral("admin.grammar.entry.edit"));
    remove->setObjectName(QStringLiteral("admin.grammar.entry.delete"));
    // The lambdas copy the entry. The reference points into m_entries, whose elements are replaced
    // by a load or a merge while the row still exists.
    connect(edit, &QToolButton::clicked, this, [this, entry] { detach(editEntry(entry), "grammar edit"); });
    connect(remove, &QToolButton::clicked, this, [this, entry] { detach(deleteEntry(entry), "grammar delete"); });
    buttons->addWidget(edit);
    buttons->addWidget(remove);
    right->addLayout(buttons);
    top->addLayout(right);
    v->addLayout(top);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(8);
    // One unsupported result colours both chips. With 5 results, 2 of them unsupported, the row
    // shows "Checked: 5" and "Deck issues: 2" in coral. With 5 and 0 it shows "Checked: 5" and "No
    // deck issues" in neutral. With no results only "Not audited yet" appears, without the button.
    const std::optional<QColor AppPalette::*> tone = unsupported > 0 ? std::optional(&AppPalette::coral) : std::nullopt;
    bottom->addWidget(chip(gr::checkedChipText(int(results.size())), tone, card));
    if (!results.isEmpty()) bottom->addWidget(chip(gr::issuesChipText(unsupported), tone, card));
    bottom->addStretch(1);
    if (!results.isEmpty()) {
        auto* view = themedButton(QStringLiteral("View results"), ButtonVariant::kText, QStringLiteral("admin.grammar.viewResults"), {}, card);
        connect(view, &QPushButton::clicked, this, [this, entry] { showResults(entry); });
        bottom->addWidget(view);
    }
    v->addLayout(bottom);
    return card;
}

// Builds a row for one finding. Topic, reason and suggestion appear only when they hold text,
// while "Resolve" is offered on every row.
QWidget* GrammarCoverageSection::issueRow(const GrammarAuditIssue& issue) {
    auto* card = rowCard(QStringLiteral("admin.grammar.issue"));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(4);
    v->addWidget(admin_widgets::plainText(new ToneLabel(issue.language + kDot + issue.domain, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, card)));
    // For example, a type a_b reads "a b".
    v->addWidget(muted(gr::issueTypeLabel(issue.issueType), card));
    // A missing topic and one made of blanks end up the same here, as the empty string; reason and
    // suggestion below follow the same pattern.
    if (const QString topic = issue.topic.value_or(QString()).trimmed(); !topic.isEmpty())
        v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Topic: ") + topic, AppTheme::type().bodySmall, &AppPalette::ink, 0.9, card)));
    if (const QString reason = issue.reason.value_or(QString()).trimmed(); !reason.isEmpty()) {
        auto* l = admin_widgets::plainText(new ToneLabel(reason, AppTheme::type().bodySmall, &AppPalette::ink, 0.9, card));
        l->setWordWrap(true);
        v->addWidget(l);
    }
    if (const QString suggested = issue.suggestedDomain.value_or(QString()).trimmed(); !suggested.isEmpty())
        v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Suggested: ") + suggested, AppTheme::type().bodySmall.withWeight(700), &AppPalette::ink, 0.6, card)));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    if (gr::offersSupportActions(issue)) {
        auto* yes = themedButton(QStringLiteral("Mark supported"), ButtonVariant::kOutlined, QStringLiteral("admin.grammar.markSupported"),
                                 QStringLiteral("check_circle"), card);
        auto* no = themedButton(QStringLiteral("Mark unsupported"), ButtonVariant::kOutlined,
                                QStringLiteral("admin.grammar.markUnsupported"), QStringLiteral("block"), card);
        // Both buttons change the map first and then close the issue, see applyFromIssue(). The
        // issue is copied because the row's source in m_issues may be gone by then.
        connect(yes, &QPushButton::clicked, this, [this, issue] { detach(applyFromIssue(issue, true), "grammar apply"); });
        connect(no, &QPushButton::clicked, this, [this, issue] { detach(applyFromIssue(issue, false), "grammar apply"); });
        buttons->addWidget(yes);
        buttons->addWidget(no);
    }
    auto* resolve = themedButton(QStringLiteral("Resolve"), ButtonVariant::kText, QStringLiteral("admin.grammar.resolve"), {}, card);
    // Closes the issue as "ignored" and leaves the coverage map as it is.
    connect(resolve, &QPushButton::clicked, this,
            [this, issue] { detach(resolveIssue(issue, QStringLiteral("ignored")), "grammar resolve"); });
    buttons->addWidget(resolve);
    buttons->addStretch(1);
    v->addLayout(buttons);
    return card;
}

// Builds a row of the results sheet; showResults() calls it once for each matching result.
QWidget* GrammarCoverageSection::resultRow(const GrammarAuditResult& result) {
    auto* card = rowCard(QStringLiteral("admin.grammar.result"));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(4);
    auto* top = new QHBoxLayout();
    const QString topic = result.topic.value_or(QString()).trimmed();
    top->addWidget(admin_widgets::plainText(new ToneLabel(topic.isEmpty() ? QStringLiteral("Untitled") : topic, AppTheme::type().bodyMedium.withWeight(700),
                                 &AppPalette::ink, 1.0, card)), 1);
    top->addWidget(supportChip(result.supported, card));
    v->addLayout(top);
    if (const QString reason = result.reason.value_or(QString()).trimmed(); !reason.isEmpty()) {
        auto* l = admin_widgets::plainText(new ToneLabel(reason, AppTheme::type().bodySmall, &AppPalette::ink, 0.9, card));
        l->setWordWrap(true);
        v->addWidget(l);
    }
    if (const QString suggested = result.suggestedDomain.value_or(QString()).trimmed(); !suggested.isEmpty())
        v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Suggested: ") + suggested, AppTheme::type().bodySmall.withWeight(700), &AppPalette::ink, 0.8, card)));
    if (result.checkedAt) {
        // Converted to local time before the time part is cut off at the "T", so the day is the
        // user's own: 23:30 UTC shows as the next day at UTC+2.
        const QString date = result.checkedAt->toLocal().toIso().section(QLatin1Char('T'), 0, 0);
        v->addWidget(muted(QStringLiteral("Checked: ") + date, card));
    }
    auto* exclude = themedButton(QStringLiteral("Exclude for language"), ButtonVariant::kText, QStringLiteral("admin.grammar.exclude"),
                                 QStringLiteral("remove_circle"), card);
    connect(exclude, &QPushButton::clicked, this, [this, result] { detach(excludeTopic(result), "grammar exclude"); });
    v->addWidget(exclude, 0, Qt::AlignRight);
    return card;
}

// Replaces m_entries with what the service returns for the language filter. A call during a
// running load returns at once. When the fetch fails, the old entries stay and the error line
// tells why.
QCoro::Task<> GrammarCoverageSection::loadEntries(bool silent) {
    if (m_loading) co_return;
    GrammarSupportService* service = context().reportIfMissing(context().grammarService(), silent);
    if (!service) co_return;
    // Taken before the first wait, so that it can tell afterwards whether the section still
    // exists.
    const auto guard = m_lifetime.guard();
    m_loading = true;
    // A silent load leaves an earlier error on show.
    if (!silent) m_error.reset();
    refresh();
    try {
        auto list = co_await service->fetchSupport(gr::languageFilter(m_language->text()));
        // Has to come before any use of a member, since the section may have been destroyed during
        // the wait. The handler repeats the check because a failed wait resumes there instead.
        if (!guard) co_return;
        gr::sortEntries(list);
        m_entries = list;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = errorText(e);
    }
    // Reached after success and after a caught failure alike, so the button cannot stay disabled.
    m_loaded = true;
    m_loading = false;
    rebuildEntries();
}

// Fetches the results for the form's language filter, not the audit's. They only add detail to the
// entry rows, so a missing service is passed over without a message and a failure goes to the log,
// with the earlier results kept.
QCoro::Task<> GrammarCoverageSection::loadResults() {
    GrammarSupportService* service = context().grammarService();
    if (m_resultsLoading || !service) co_return;
    const auto guard = m_lifetime.guard();
    m_resultsLoading = true;
    try {
        auto list = co_await service->fetchResults(gr::languageFilter(m_language->text()));
        if (!guard) co_return;
        m_results = list;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        qWarning("grammar audit results failed to load: %s", e.what());
    }
    m_resultsLoaded = true;
    m_resultsLoading = false;
    rebuildEntries();
}

// The counterpart of loadEntries() for the lower list, with its own flag, filter and error line,
// so both can run at the same time. The issues stay in the order the service returns; no sorting
// is done here.
QCoro::Task<> GrammarCoverageSection::loadIssues(bool silent) {
    if (m_issuesLoading) co_return;
    GrammarSupportService* service = context().reportIfMissing(context().grammarService(), silent);
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    m_issuesLoading = true;
    if (!silent) m_auditError.reset();
    refresh();
    try {
        auto list = co_await service->fetchIssues(gr::languageFilter(m_auditLanguage->text()), m_openOnly->isChecked());
        if (!guard) co_return;
        m_issues = list;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_auditError = errorText(e);
    }
    m_issuesLoaded = true;
    m_issuesLoading = false;
    rebuildIssues();
}

// Stores the form's entry and puts it into the list without loading the whole map again.
QCoro::Task<> GrammarCoverageSection::saveEntry() {
    if (m_saving) co_return;
    GrammarSupportService* service = context().reportIfMissing(context().grammarService());
    if (!service) co_return;
    // Checked before m_saving is set, so the early return leaves no busy state behind. None comes
    // back if either field has nothing left after normalising.
    const auto entry = gr::formEntry(m_language->text(), m_domain->text(), m_supported->isChecked(), m_reason->text());
    if (!entry) {
        context().showMessage(QStringLiteral("Language and domain are required."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    m_saving = true;
    m_error.reset();
    refresh();
    try {
        const auto stored = co_await service->upsertSupport(*entry);
        if (!guard) co_return;
        // Merges the entry the service returned, not the one sent, so the row shows what was
        // stored. Saving a language and domain already listed, even in other case, replaces that
        // row instead of adding a second one.
        m_entries = gr::mergeEntry(m_entries, stored);
        context().showMessage(QStringLiteral("Grammar support updated."));
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = errorText(e);
    }
    m_saving = false;
    rebuildEntries();
}

// Takes the entry by value: the row and the list element it came from may be gone while the dialog
// is open, and the coroutine needs its own copy. Nothing is sent unless the dialog is answered
// with Save.
QCoro::Task<> GrammarCoverageSection::editEntry(GrammarSupportEntry entry) {
    const auto guard = m_lifetime.guard();
    auto* dialog = new Dialog(QStringLiteral("Edit grammar support"));
    dialog->setObjectName(QStringLiteral("admin.grammar.editDialog"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    // Language and domain are shown as plain labels because they are the key by which mergeEntry()
    // finds the row to replace.
    v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Language: ") + entry.language, AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, content)));
    v->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Domain: ") + entry.domain, AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, content)));
    ToggleSwitch* toggle = nullptr;
    ToneLabel* label = nullptr;
    v->addWidget(labelledSwitch(entry.supported ? QStringLiteral("Supported") : QStringLiteral("Unsupported"), &toggle, &label, content));
    toggle->setChecked(entry.supported);
    // The label is the context object, so the connection ends with it and the lambda cannot reach
    // a deleted label.
    connect(toggle, &ToggleSwitch::toggled, label,
            [label](bool on) { label->setFullText(on ? QStringLiteral("Supported") : QStringLiteral("Unsupported")); });
    auto* reason = new QPlainTextEdit(content);
    reason->setTabChangesFocus(true);
    reason->setPlainText(entry.reason.value_or(QString()));
    // Limits the field to three lines, worked out from the line spacing of its font and the margin
    // of its document; longer reasons scroll.
    reason->setMaximumHeight(AppTheme::light().input().multiLineHeight(3, QFontMetricsF(reason->font()).lineSpacing(),
                                                                       reason->document()->documentMargin()));
    v->addSpacing(FloatingLabel::kRoomAbove);
    v->addWidget(reason);
    FloatingLabel::attach(reason, QStringLiteral("Reason (optional)"));
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto* save = dialog->addAnswerButton(QStringLiteral("Save"), true, ButtonVariant::kFilled);
    struct Typed {
        bool supported;
        QString reason;
    };
    // Holds what was typed apart from the widgets, which may already be deleted when the coroutine
    // resumes. Shared, because the click handler and the coroutine both use it.
    auto typed = std::make_shared<Typed>(Typed{entry.supported, QString()});
    QPointer<ToggleSwitch> toggleRef(toggle);
    QPointer<QPlainTextEdit> reasonRef(reason);
    // Copies the values at the moment of the click. The QPointers turn null if a widget is gone,
    // and the start values then stay.
    connect(save, &QPushButton::clicked, dialog, [typed, toggleRef, reasonRef] {
        if (toggleRef) typed->supported = toggleRef->isChecked();
        if (reasonRef) typed->reason = reasonRef->toPlainText();
    });
    // Fetched before the dialog opens, so there is already something to wait on when an answer
    // comes.
    auto answer = dialog->result();
    dialog->open(this);
    const auto result = co_await answer;
    // Stops when the section is gone, when the dialog closed without an answer and when the answer
    // was not Save.
    if (!guard || !result || !result->toBool()) co_return;
    // Looked up only now, so no service pointer is held while the dialog is open.
    GrammarSupportService* service = context().reportIfMissing(context().grammarService());
    if (!service) co_return;
    m_saving = true;
    m_error.reset();
    refresh();
    try {
        // A blank reason keeps the old one: with "no cases" stored, emptying the field still sends
        // "no cases".
        const auto stored = co_await service->upsertSupport(gr::editedEntry(entry, typed->supported, typed->reason));
        if (!guard) co_return;
        m_entries = gr::mergeEntry(m_entries, stored);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = errorText(e);
    }
    m_saving = false;
    rebuildEntries();
}

// Asks first, then deletes in the backend, and only after that drops the row. If the call fails,
// the entry stays listed and the error line shows the reason.
QCoro::Task<> GrammarCoverageSection::deleteEntry(GrammarSupportEntry entry) {
    GrammarSupportService* service = context().reportIfMissing(context().grammarService());
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    const bool confirmed = co_await confirm(this, QStringLiteral("Delete grammar entry"),
                                            QStringLiteral("Remove \"%1\" support for %2?").arg(entry.domain, entry.language),
                                            QStringLiteral("Delete"));
    // Nothing has been changed up to here, so leaving needs no clean-up.
    if (!confirmed || !guard) co_return;
    m_saving = true;
    m_error.reset();
    refresh();
    try {
        co_await service->deleteSupport(entry);
        if (!guard) co_return;
        // Matches by language and domain, ignoring case, the same key that mergeEntry() uses.
        m_entries = gr::removeEntry(m_entries, entry);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = errorText(e);
    }
    m_saving = false;
    rebuildEntries();
}

// A plain method, not a coroutine, because the sheet gives no answer to wait for.
void GrammarCoverageSection::showResults(const GrammarSupportEntry& entry) {
    // A modal sheet with its drag handle, dismissed by the scrim or Escape: the results as they
    // are now, in a list that scrolls when the page is too short for it.
    auto* sheet = new BottomSheet;
    sheet->setObjectName(QStringLiteral("admin.grammar.resultsSheet"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    auto* title = admin_widgets::plainText(
        new ToneLabel(entry.language + kDot + entry.domain, AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, content));
    title->setObjectName(QStringLiteral("admin.grammar.resultsTitle"));
    v->addWidget(title);
    v->addWidget(muted(QStringLiteral("Deck audit results"), content));
    v->addSpacing(10);
    auto* list = new QWidget;
    auto* lv = new QVBoxLayout(list);
    lv->setContentsMargins(0, 0, 6, 0);
    lv->setSpacing(10);
    // Picks the results afresh at the click, by the same match that decided the row's chips.
    for (const auto& r : gr::resultsForEntry(m_results, entry)) lv->addWidget(resultRow(r));
    lv->addStretch(1);
    auto* scroll = new FittingScroll(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(list);
    v->addWidget(scroll, 1);
    sheet->setContent(content);
    sheet->open(this);
}

// Works in two steps: store an override for the topic, then delete the deck. The order matters: if
// the deletion fails, the exclusion is already stored, whereas a deck deleted first could be
// filled in again when storing the override fails.
QCoro::Task<> GrammarCoverageSection::excludeTopic(GrammarAuditResult result) {
    GrammarSupportService* service = context().grammarService();
    SupabaseDeckService* decks = context().deckService();
    // Both services are checked before the question is asked, since having only one would allow
    // half of the work.
    if (!service || !decks) {
        context().showNotConfigured();
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const QString shown = result.topic.value_or(QString()).isEmpty() ? QStringLiteral("this deck") : *result.topic;
    const bool confirmed = co_await confirm(
        this, QStringLiteral("Exclude deck topic"),
        QStringLiteral("Exclude \"%1\" for %2? This removes the deck for that language and prevents backfill.").arg(shown, result.language),
        QStringLiteral("Exclude"));
    if (!confirmed || !guard) co_return;
    // The question shows the topic as it came, while the override is stored under normalised text.
    // A topic with nothing left after normalising ends here, before either service is called.
    const QString topic = CategoryPath::normalize(result.topic.value_or(QString()));
    if (topic.isEmpty()) {
        context().showMessage(QStringLiteral("Missing deck topic for this entry."));
        co_return;
    }
    try {
        co_await service->upsertTopicOverride(CategoryPath::normalize(result.domain), CategoryPath::normalize(result.language),
                                              result.masterId, topic);
        // A console closed meanwhile stops here: the exclusion is stored, the deck stays.
        if (!guard) co_return;
        co_await decks->deleteDeck(result.deckId);
        if (!guard) co_return;
        // Removes each result of the deleted deck, so the rebuild counts anew: an entry with 3
        // results, of which only this one was unsupported, goes to "Checked: 2" and "No deck
        // issues".
        m_results.removeIf([&](const GrammarAuditResult& r) { return r.deckId == result.deckId; });
        rebuildEntries();
        context().showMessage(QStringLiteral("Deck excluded for ") + result.language + QStringLiteral("."));
    } catch (const std::exception& e) {
        // Shown as a message, because this action sets no busy flag and has no error line of its
        // own. With nothing after the handler, testing the guard here is enough.
        if (guard) context().showMessage(errorText(e));
    }
}

// Closes an issue, either as "ignored" from its own button or with the text from resolutionFor()
// when called by applyFromIssue(). The strings and the issue are copies held by the coroutine.
QCoro::Task<> GrammarCoverageSection::resolveIssue(GrammarAuditIssue issue, QString resolution) {
    GrammarSupportService* service = context().reportIfMissing(context().grammarService());
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    try {
        co_await service->resolveIssue(issue, resolution);
        if (!guard) co_return;
        // The row leaves the list even when "Open only" is off; a later load decides whether it
        // comes back. After a failure it stays and can be tried again.
        m_issues.removeIf([&](const GrammarAuditIssue& i) { return i.id == issue.id; });
        rebuildIssues();
    } catch (const std::exception& e) {
        if (guard) context().showMessage(errorText(e));
    }
}

// Turns a finding into a map entry and then closes it. If storing the entry fails, the issue is
// left open. If only closing fails, the map keeps the new entry and the issue stays listed;
// pressing the button again replaces that entry in the list, not doubles it.
QCoro::Task<> GrammarCoverageSection::applyFromIssue(GrammarAuditIssue issue, bool supported) {
    GrammarSupportService* service = context().reportIfMissing(context().grammarService());
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    try {
        const auto stored = co_await service->upsertSupport(gr::entryFromIssue(issue, supported));
        if (!guard) co_return;
        m_entries = gr::mergeEntry(m_entries, stored);
        rebuildEntries();
    } catch (const std::exception& e) {
        if (guard) context().showMessage(errorText(e));
        co_return;
    }
    // Outside the try block because resolveIssue() handles its own failures. No member is used
    // after this wait, so no further guard check is needed.
    co_await resolveIssue(issue, gr::resolutionFor(supported));
}

// Queues the audit as a background job and shows its id as a chip; it does not wait for the audit
// itself to finish.
QCoro::Task<> GrammarCoverageSection::queueAudit() {
    if (m_auditQueuing) co_return;
    // The job is queued under this id. Checked before the busy flag is set, so the return has
    // nothing to undo.
    const auto userId = context().userId();
    if (!userId) {
        context().showMessage(QStringLiteral("Sign in to run the audit."));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    m_auditQueuing = true;
    m_auditError.reset();
    // Drops the previous job's id, so the refresh() below takes its chip away while the new one is
    // being queued.
    m_auditJobId.reset();
    refresh();
    try {
        // Inside the try block because a limit such as "abc" throws. An empty field gives 200, "0"
        // gives 1 and "5000" gives 1000.
        const Json request = gr::auditRequest(m_limit->text(), m_auditLanguage->text(), m_forceAi->isChecked());
        GenerationJobService* jobs = context().jobService();
        // Thrown rather than returned, so that a missing service takes the same way as other
        // failures: the text lands in the audit error line and the busy flag is cleared below.
        if (!jobs) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
        const QString id = co_await jobs->enqueueJob(request, *userId, std::nullopt, jobtype::grammarAudit);
        if (!guard) co_return;
        m_auditJobId = id;
        context().notifyJobQueued();
        // Detached, so the button is free again without waiting for the results to load.
        detach(loadResults(), "grammar results");
    } catch (const AdminFormatError& e) {
        // Caught ahead of the general handler, because this text is already written for the user
        // and is shown word for word.
        if (!guard) co_return;
        m_auditError = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_auditError = errorText(e);
    }
    // Both handlers fall through to here, so the button leaves its busy state after a failure too.
    m_auditQueuing = false;
    refresh();
}
