/*
 * Shows the title as a heading at the top left of a plain page with 24 px margins, while a stretch
 * below takes up the spare height.
 */
#include "shell/tab_placeholder.h"

#include "theme/app_theme.h"
#include "uikit/tone_label.h"

#include <QVBoxLayout>

TabPlaceholder::TabPlaceholder(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 24, 24, 24);
    auto* heading = new ToneLabel(title, AppTheme::light().text().headlineMedium, &AppPalette::ink, 1.0, this);
    heading->setObjectName(QStringLiteral("tab.title"));
    v->addWidget(heading, 0, Qt::AlignLeft | Qt::AlignTop);
    v->addStretch(1);
}
