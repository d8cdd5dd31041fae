/*
 * Shows the deck catalogue as a searchable tree and lets the user re-file or delete a deck.
 * Changes of the context and of the search text go through the refresh scheduler to refresh(),
 * which updates the status widgets and calls rebuildTree(); that filters the decks, builds the
 * category tree and makes new rows through addNode(). Because rows are thrown away at a rebuild,
 * open categories are remembered by key in m_expanded, and the scroll position is carried over.
 * The row buttons start the coroutines deleteDeck() and editCategory(), which test a lifetime
 * guard after they resume, before they touch the section again.
 */
#include "screens/admin/deck_catalog_section.h"

#include "screens/admin/admin_widgets.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/deck_catalog_rules.h"
#include "uikit/busy_spinner.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "utils/category_path.h"
#include "widgets/category_path_editor.h"
#include "widgets/section_card.h"

#include <QFocusEvent>
#include <functional>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The enabled state is captured by value for the icon's tint, so it is fixed when the button is
// made; a change shows once the row is built again.
QToolButton* rowButton(const QString& icon, const QString& tooltip, const QString& name, bool enabled, QWidget* parent) {
    auto* button = admin_widgets::ringedToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setToolTip(tooltip);
    button->setEnabled(enabled);
    button->setCursor(Qt::PointingHandCursor);
    setThemedIcon(button, [icon, enabled](const AppPalette& pal) {
        return Icons::icon(icon, enabled ? pal.ink : AppPalette::withOpacity(pal.ink, 0.35), 18);
    });
    button->setIconSize(QSize(18, 18));
    return button;
}

// A category's header row: it takes the keyboard focus in the tab order, and Space or Enter opens
// or closes the category (Right opens, Left closes), so the deck rows under it, with their edit
// and delete buttons, are reached from the keyboard too.
class CategoryHeader final : public QWidget {
public:
    CategoryHeader(QTreeWidgetItem* item, QTreeWidget* tree) : QWidget(tree->viewport()), m_item(item), m_tree(tree) {
        // Tab reaches the header but a click does not focus it; the mouse opens a category through
        // the tree's itemClicked. rebuildTree() reads this same policy to decide whether the row
        // is a tab stop.
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_StyledBackground, false);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter: m_item->setExpanded(!m_item->isExpanded()); break;
        case Qt::Key_Right: m_item->setExpanded(true); break;
        case Qt::Key_Left: m_item->setExpanded(false); break;
        // Other keys go to the base class, which ignores them so that the parent can handle them;
        // returning here skips the accept() below.
        default: QWidget::keyPressEvent(event); return;
        }
        event->accept();
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        // Tabbing can reach a header outside the visible part of the tree, so it is scrolled into
        // view.
        m_tree->scrollToItem(m_item);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        // The ring is drawn only in paintEvent(), so a focus change has to ask for a repaint.
        update();
    }
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (!FocusRing::shows(this)) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        FocusRing::paint(p, QRectF(rect()), 10, AppPaletteContext::palette(this));
    }

private:
    QTreeWidgetItem* m_item;
    QTreeWidget* m_tree;
};

}  // namespace

DeckCatalogSection::DeckCatalogSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    // Made before the widgets below, because the search field and the context are connected to its
    // schedule().
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    m_error = admin_widgets::errorLine(this);
    m_error->setObjectName(QStringLiteral("admin.catalog.error"));
    v->addWidget(m_error);

    admin_widgets::FieldOptions options;
    options.hint = QStringLiteral("Type to filter");
    v->addWidget(admin_widgets::configTextField(QStringLiteral("Search decks"), options, this, &m_search));
    m_search->setObjectName(QStringLiteral("admin.catalog.search"));
    connect(m_search, &QLineEdit::textChanged, m_refresh, &RefreshScheduler::schedule);

    m_loading = admin_widgets::thinProgressBar(this);
    m_loading->setObjectName(QStringLiteral("admin.catalog.loading"));
    v->addWidget(m_loading);
    m_count = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this));
    m_count->setObjectName(QStringLiteral("admin.catalog.count"));
    v->addWidget(m_count);

    m_tree = new QTreeWidget;
    m_tree->setObjectName(QStringLiteral("admin.catalog.tree"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setIndentation(kIndentPerDepth);
    m_tree->setRootIsDecorated(true);
    m_tree->setSelectionMode(QAbstractItemView::NoSelection);
    // The tree itself takes no focus; the keyboard works on the category headers and row buttons
    // placed in it.
    m_tree->setFocusPolicy(Qt::NoFocus);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setAttribute(Qt::WA_TranslucentBackground);
    m_tree->viewport()->setAutoFillBackground(false);
    m_tree->setStyleSheet(QStringLiteral("QTreeWidget { background: transparent; }"));
    // A category opens and closes from anywhere on its header, not only from its small arrow.
    m_tree->setExpandsOnDoubleClick(false);
    connect(m_tree, &QTreeWidget::itemClicked, this, [](QTreeWidgetItem* item) {
        // Deck rows have no children, so a click on them changes nothing.
        if (item->childCount() > 0) item->setExpanded(!item->isExpanded());
    });
    // Keeps the keys of open categories for the next rebuild. The signal also fires when addNode()
    // reopens a category, and inserting a key already in the set has no effect.
    connect(m_tree, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { m_expanded.insert(item->data(0, Qt::UserRole).toString()); });
    connect(m_tree, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* item) { m_expanded.remove(item->data(0, Qt::UserRole).toString()); });
    m_box = new admin_widgets::ListBox(kTreeHeight, m_tree, this);
    m_box->setObjectName(QStringLiteral("admin.catalog.box"));
    v->addWidget(m_box);

    connect(&context, &AdminContext::changed, m_refresh, &RefreshScheduler::schedule);
    // The first fill is done directly, so the widgets show the catalogue's present state as soon
    // as the section exists.
    refresh();
}

// Ends the lifetime that the coroutines' guards watch, so a delete or edit still waiting for an
// answer stops instead of using a destroyed section.
DeckCatalogSection::~DeckCatalogSection() { m_lifetime.end(); }

// Without a backend nothing is loaded at start and no message is shown.
void DeckCatalogSection::start() {
    if (context().catalog().hasBackend()) detach(context().catalog().load(), "catalogue load");
}

void DeckCatalogSection::headerAction() { detach(context().catalog().load(), "catalogue load"); }

bool DeckCatalogSection::headerActionEnabled() const { return !context().catalog().isLoading(); }

void DeckCatalogSection::flushRefresh() { m_refresh->flush(); }

// isVisible() also needs the parents to be visible, so the text is empty both during a load and
// while the section itself is hidden.
QString DeckCatalogSection::countText() const { return m_count->isVisible() ? m_count->fullText() : QString(); }

QString DeckCatalogSection::placeholderText() const { return m_box->placeholder(); }

void DeckCatalogSection::refresh() {
    const auto& catalog = context().catalog();
    admin_widgets::setErrorText(m_error, catalog.error());
    m_loading->setVisible(catalog.isLoading());
    m_count->setVisible(!catalog.isLoading());
    // This is the number of decks loaded, not of those that match the search.
    m_count->setFullText(QStringLiteral("%1 decks loaded").arg(catalog.decks().size()));
    rebuildTree();
    // headerActionEnabled() depends on the loading state, so the header is told to read it again.
    emit headerStateChanged();
}

bool DeckCatalogSection::event(QEvent* event) {
    // Qt marks a widget visible before it delivers Show, so isVisible() is already true inside
    // rebuildTree() and the rows are made this time.
    if (event->type() == QEvent::Show && m_treeStale) rebuildTree();
    return AdminConsoleSection::event(event);
}

void DeckCatalogSection::rebuildTree() {
    const auto& catalog = context().catalog();
    const auto found = deck_catalog_rules::filterDecks(catalog.decks(), m_search->text());
    // The placeholder is set before the visibility test below, so it is right even while the rows
    // are out of date. An empty catalogue and a search without matches get different texts.
    if (found.isEmpty()) {
        m_box->setPlaceholder(catalog.decks().isEmpty() ? QStringLiteral("No decks yet.") : QStringLiteral("No decks match this search."));
    } else {
        m_box->setPlaceholder(std::nullopt);
    }
    // While hidden, the old rows stay as they are and only the flag is set; event() calls this
    // method again at the next Show.
    m_treeStale = !isVisible();
    if (m_treeStale) return;
    // Clearing the tree loses the scroll position, so it is read first and put back after the rows
    // exist. The scroll bar limits the value to its range if the new tree is shorter.
    const int scroll = m_tree->verticalScrollBar() ? m_tree->verticalScrollBar()->value() : 0;
    // Painting is held back from the clear until the last row is in place, so a half-filled tree
    // is not drawn.
    m_tree->setUpdatesEnabled(false);
    m_tree->clear();
    for (const auto& node : deck_catalog_rules::buildCategoryTree(found)) addNode(*node, nullptr, 0);
    // Rows join the window's tab order where they are added, at its end: put them after the search
    // field, in the order the tree shows them.
    QWidget* previous = m_search;
    // Walks the items depth first, parent before children. It is a std::function because the
    // lambda has to call itself, and previous is captured by reference so the chain runs on from
    // one top-level category to the next. A category with a subcategory gives: its header, the
    // subcategory's header, that one's deck buttons, then its own deck buttons.
    const std::function<void(QTreeWidgetItem*)> chain = [&](QTreeWidgetItem* item) {
        if (QWidget* w = m_tree->itemWidget(item, 0)) {
            QList<QWidget*> stops;
            // Deck rows are plain widgets without a focus policy, so only their buttons become
            // stops; a busy row has none and is passed over.
            if (w->focusPolicy() & Qt::TabFocus) stops << w;
            for (auto* button : w->findChildren<QToolButton*>()) stops << button;
            for (QWidget* stop : std::as_const(stops)) {
                QWidget::setTabOrder(previous, stop);
                previous = stop;
            }
        }
        for (int i = 0; i < item->childCount(); ++i) chain(item->child(i));
    };
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) chain(m_tree->topLevelItem(i));
    m_tree->setUpdatesEnabled(true);
    m_tree->verticalScrollBar()->setValue(scroll);
}

// Makes the item for a category, then its subtree. A null parent means a top-level item. The
// item's constructor puts it into the tree at once, which setItemWidget() needs.
void DeckCatalogSection::addNode(const deck_catalog_rules::CategoryNode& node, QTreeWidgetItem* parent, int depth) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    // The key comes from the path because the items are new at each rebuild; it is what the
    // expanded and collapsed handlers read back.
    const QString key = QStringLiteral("catalog-") + node.path;
    item->setData(0, Qt::UserRole, key);
    m_tree->setItemWidget(item, 0, nodeHeader(node, item));
    // Subcategories come before the category's own decks.
    for (const auto& child : node.children) addNode(*child, item, depth + 1);
    for (const auto& deck : node.decks) {
        auto* row = new QTreeWidgetItem(item);
        m_tree->setItemWidget(row, 0, deckRow(deck));
    }
    if (node.children.empty() && node.decks.isEmpty()) {
        auto* empty = new QTreeWidgetItem(item);
        empty->setText(0, QStringLiteral("No topics in this category."));
    }
    // New items start closed, so this only has an effect for categories that were open before.
    item->setExpanded(m_expanded.contains(key));
}

QWidget* DeckCatalogSection::nodeHeader(const deck_catalog_rules::CategoryNode& node, QTreeWidgetItem* item) {
    auto* w = new CategoryHeader(item, m_tree);
    w->setObjectName(QStringLiteral("admin.catalog.node"));
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(4, 6, 8, 6);
    h->setSpacing(8);
    auto* name = admin_widgets::plainText(new ToneLabel(node.name, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, w));
    name->setObjectName(QStringLiteral("admin.catalog.nodeName"));
    name->setElided(true);
    h->addWidget(name, 1);
    // The tree is built from the filtered decks, so during a search the pill counts the matches in
    // this category and its subcategories.
    auto* pill = admin_widgets::plainText(new QLabel(QString::number(node.totalDecks()), w));
    pill->setObjectName(QStringLiteral("admin.catalog.nodeCount"));
    setThemedStyleSheet(pill, [=](const AppPalette& pal) {
        // The HexArgb form keeps a colour's transparency, which the default name would drop.
        return QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; padding: 1px 9px; font-weight: 600; }")
            .arg(pal.canvas.name(QColor::HexArgb), pal.ink.name(QColor::HexArgb));
    });
    h->addWidget(pill, 0, Qt::AlignVCenter);
    return w;
}

// Busy and disabled are read once, while the row is made; a later change shows after the next
// rebuild.
QWidget* DeckCatalogSection::deckRow(const DeckSummary& deck) {
    const auto& catalog = context().catalog();
    const bool busy = catalog.isBusy(deck.deckId);
    const bool disabled = context().catalogRunActive();
    // Made where the tree puts it: a row moved there from outside would be restyled whole.
    auto* w = new QWidget(m_tree->viewport());
    w->setObjectName(QStringLiteral("admin.catalog.deck"));
    w->setProperty("deckId", deck.deckId);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(4, 2, 4, 2);
    h->setSpacing(4);
    auto* topic = admin_widgets::plainText(new ToneLabel(deck.topic, AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 0.9, w));
    topic->setElided(true);
    h->addWidget(topic, 1);
    // A deck being worked on gets a spinner instead of its buttons, so no second action can be
    // started from its row.
    if (busy) {
        auto* spinner = new BusySpinner(18, 2.5, w);
        spinner->setObjectName(QStringLiteral("admin.catalog.deckBusy"));
        h->addWidget(spinner, 0, Qt::AlignVCenter);
        return w;
    }
    auto* edit = rowButton(QStringLiteral("edit"), QStringLiteral("Edit category path"), QStringLiteral("admin.catalog.edit"), !disabled, w);
    auto* remove = rowButton(QStringLiteral("delete"), QStringLiteral("Delete deck"), QStringLiteral("admin.catalog.delete"), !disabled, w);
    // The deck is captured by value, so the click does not depend on the list the row was built
    // from, which a reload may replace.
    connect(edit, &QToolButton::clicked, this, [this, deck] { detach(editCategory(deck), "catalogue edit"); });
    connect(remove, &QToolButton::clicked, this, [this, deck] { detach(deleteDeck(deck), "catalogue delete"); });
    h->addWidget(edit);
    h->addWidget(remove);
    return w;
}

// Asks, deletes through the catalogue and reports the outcome. The deck is taken by value: a
// coroutine copies its parameters into its frame, so it stays valid across each co_await, where a
// reference might not.
QCoro::Task<> DeckCatalogSection::deleteDeck(DeckSummary deck) {
    DeckCatalog& catalog = context().catalog();
    // One deletion at a time: while the catalogue names a deck being deleted, a further request
    // ends without a message.
    if (catalog.deletingDeckId()) co_return;
    if (!catalog.hasBackend()) {
        context().showNotConfigured();
        co_return;
    }
    // Taken before the first suspension, while the section surely exists.
    const auto guard = m_lifetime.guard();
    const QString category = deck.category.value_or(QString()).trimmed();
    // Category "French" and topic "Verbs" give "French • Verbs"; without a category the topic
    // stands alone.
    const QString label = category.isEmpty() ? deck.topic : category + QStringLiteral(" \u2022 ") + deck.topic;
    const bool confirmed = co_await confirm(this, QStringLiteral("Delete deck?"),
                                            QStringLiteral("This permanently deletes \"%1\" and its cloud assets.").arg(label),
                                            QStringLiteral("Delete"));
    // The section can be destroyed while the question is open, so the guard is tested before the
    // catalogue is used.
    if (!confirmed || !guard) co_return;
    try {
        const bool done = co_await catalog.deleteDeck(deck);
        if (!guard) co_return;
        // A false result shows no message from here.
        if (done) context().showMessage(QStringLiteral("Deleted \"%1\".").arg(deck.topic));
    } catch (const std::exception& e) {
        // The exception may arrive after the section is gone, and context() belongs to the
        // section, so the guard comes first here too.
        if (guard) context().showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
}

// Lets the user change the path in a dialog and stores it if it differs. It follows the pattern of
// deleteDeck(): one edit at a time, the deck by value, and the guard tested after each wait.
QCoro::Task<> DeckCatalogSection::editCategory(DeckSummary deck) {
    DeckCatalog& catalog = context().catalog();
    if (catalog.editingDeckId()) co_return;
    if (!catalog.hasBackend()) {
        context().showNotConfigured();
        co_return;
    }
    const auto guard = m_lifetime.guard();
    // Normalised like the new path below, so the two can be compared directly.
    const QString oldPath = CategoryPath::normalize(deck.category.value_or(QString()));

    auto* dialog = new Dialog(QStringLiteral("Edit category path"));
    dialog->setObjectName(QStringLiteral("admin.catalog.editDialog"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    v->addWidget(admin_widgets::plainText(new ToneLabel(deck.topic, AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, content)));
    auto* editor = new CategoryPathEditor(QStringLiteral("Category path"),
                                          QStringLiteral("Language Learning > French > Grammar > Tenses"), content);
    editor->setObjectName(QStringLiteral("admin.catalog.pathEditor"));
    editor->setPath(oldPath);
    v->addWidget(editor);
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto* save = dialog->addAnswerButton(QStringLiteral("Save"), true, ButtonVariant::kFilled);
    // The dialog is deleted before the answer arrives here: take the path when Save is pressed.
    auto typed = std::make_shared<QString>(oldPath);
    QPointer<CategoryPathEditor> editorRef(editor);
    connect(save, &QPushButton::clicked, dialog, [typed, editorRef] {
        // If the editor is already gone, typed keeps the old path and the comparison further down
        // ends the edit without a change.
        if (editorRef) *typed = editorRef->path();
    });
    auto answer = dialog->result();
    dialog->open(this);
    // From here on the dialog and its widgets must not be used; only the answer, the shared typed
    // path and the coroutine's own copies are.
    const auto result = co_await answer;
    // A dialog closed without an answer, or with one that is not true, leaves the deck as it is.
    if (!guard || !result || !result->toBool()) co_return;
    const QString newPath = CategoryPath::normalize(*typed);
    // An unchanged path causes no update. An emptied path does differ from a filled one, so it is
    // passed on.
    if (newPath == oldPath) co_return;
    try {
        const bool done = co_await catalog.updateCategory(deck, newPath);
        if (!guard) co_return;
        if (done) context().showMessage(QStringLiteral("Updated category path for \"%1\".").arg(deck.topic));
    } catch (const std::exception& e) {
        if (guard) context().showMessage(failureMessage(QString::fromUtf8(e.what())));
    }
}
