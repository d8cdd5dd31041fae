#include "widgets/category_path_editor.h"

#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/chip.h"
#include "uikit/flow_layout.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/tone_label.h"
#include "utils/category_path.h"
#include "utils/category_path_edits.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A text field with its floating label.
QWidget* labelled(const QString& label, QLineEdit* field, QWidget* parent) {
    return FloatingLabel::labelledBox(label, field, parent);
}

}  // namespace

CategoryPathEditor::CategoryPathEditor(const QString& label, const QString& hint, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("categoryPathEditor"));
    // A copy: the theme is a temporary, and a reference into it would outlive it.
    const TextTheme text = AppTheme::light().text();
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    m_pathField = new QLineEdit(this);
    m_pathField->setObjectName(QStringLiteral("categoryPathEditor.path"));
    m_pathField->setPlaceholderText(hint);
    QWidget* pathBox = labelled(label, m_pathField, this);
    pathBox->setObjectName(QStringLiteral("categoryPathEditor.pathBox"));
    v->addWidget(pathBox);
    v->addSpacing(8);

    m_chips = new QWidget(this);
    m_chips->setObjectName(QStringLiteral("categoryPathEditor.chips"));
    m_chipLayout = new FlowLayout(m_chips, 8, 8);
    m_chipLayout->setContentsMargins(0, 0, 0, 0);
    v->addWidget(m_chips);
    // Both gaps stay when the chips are hidden: 16 px between the path and the subcategory row.
    v->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_addField = new QLineEdit(this);
    m_addField->setObjectName(QStringLiteral("categoryPathEditor.subcategory"));
    m_addField->setPlaceholderText(QStringLiteral("e.g., Grammar"));
    QWidget* addBox = labelled(QStringLiteral("Add subcategory"), m_addField, this);
    addBox->setObjectName(QStringLiteral("categoryPathEditor.subcategoryBox"));
    row->addWidget(addBox, 1);
    m_addButton = new QToolButton(this);
    m_addButton->setObjectName(QStringLiteral("categoryPathEditor.add"));
    m_addButton->setToolTip(QStringLiteral("Add subcategory"));
    m_addButton->setAutoRaise(true);
    m_addButton->setCursor(Qt::PointingHandCursor);
    m_addButton->setIcon(Icons::icon(QStringLiteral("add"), AppPaletteContext::palette(this).ink, 24));
    m_addButton->setIconSize(QSize(24, 24));
    m_addButton->setFixedSize(44, 44);
    FocusRing::addTo(m_addButton, 12);
    row->addWidget(m_addButton, 0, Qt::AlignBottom);
    v->addLayout(row);

    m_emptyHint = new ToneLabel(QStringLiteral("Add subcategories to build a hierarchy."), text.bodySmall, &AppPalette::ink, 0.6, this);
    m_emptyHint->setObjectName(QStringLiteral("categoryPathEditor.emptyHint"));
    m_emptyHint->setContentsMargins(0, 4, 0, 0);
    v->addWidget(m_emptyHint);

    connect(m_pathField, &QLineEdit::textEdited, this, [this](const QString& typed) {
        rebuildChips();
        emit pathChanged(typed);
    });
    // A caller's setText (or setPath) redraws the chips too, without telling the caller back.
    connect(m_pathField, &QLineEdit::textChanged, this, [this] { rebuildChips(); });
    connect(m_addField, &QLineEdit::returnPressed, this, &CategoryPathEditor::addSubcategory);
    connect(m_addButton, &QToolButton::clicked, this, &CategoryPathEditor::addSubcategory);
    rebuildChips();
}

QString CategoryPathEditor::path() const { return m_pathField->text(); }

void CategoryPathEditor::setPath(const QString& path) { m_pathField->setText(path); }

QStringList CategoryPathEditor::chipLabels() const { return m_shown; }

void CategoryPathEditor::addSubcategory() {
    const auto next = category_path_edits::appended(path(), m_addField->text());
    if (!next) return;
    writePath(*next);
    m_addField->clear();
}

void CategoryPathEditor::removeSegment(int index) {
    if (const auto next = category_path_edits::removed(path(), index)) writePath(*next);
}

void CategoryPathEditor::writePath(const QString& path) {
    m_pathField->setText(path);
    emit pathChanged(path);
}

void CategoryPathEditor::rebuildChips() {
    const QStringList segments = CategoryPath::parse(path());
    if (segments == m_shown) {
        m_emptyHint->setVisible(segments.isEmpty());
        m_chips->setVisible(!segments.isEmpty());
        return;
    }
    // The keyboard stays with the chips: a removed chip's place goes to the chip now there (the
    // last one when it was last), and to the subcategory field when none is left. It moves before
    // the old chips hide, so that it never passes to whatever follows them in the window.
    int focusedChip = -1;
    for (int i = 0; i < m_chipLayout->count(); ++i) {
        if (QWidget* w = m_chipLayout->itemAt(i)->widget(); w && w->hasFocus()) focusedChip = i;
    }
    if (focusedChip >= 0) m_addField->setFocus(Qt::OtherFocusReason);
    m_emptyHint->setVisible(segments.isEmpty());
    m_chips->setVisible(!segments.isEmpty());
    m_shown = segments;
    while (QLayoutItem* item = m_chipLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < segments.size(); ++i) {
        auto* chip = new Chip(segments[i], Chip::Kind::Input, m_chips);
        chip->setObjectName(QStringLiteral("categoryPathEditor.chip.%1").arg(i));
        // The chip is rebuilt with the path, so its position is fixed for its lifetime.
        connect(chip, &Chip::deleteRequested, this, [this, i] { removeSegment(i); });
        m_chipLayout->addWidget(chip);
    }
    if (focusedChip >= 0 && !segments.isEmpty()) {
        QWidget* next = m_chipLayout->itemAt(std::min(focusedChip, int(segments.size()) - 1))->widget();
        next->show();
        next->setFocus(Qt::OtherFocusReason);
    }
}
