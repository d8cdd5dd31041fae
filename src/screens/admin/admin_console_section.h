#pragma once
// The base of every section of the administration console: one class per section, owning its
// fields, busy flags, errors and widgets, and reaching what sections share through AdminContext.
// The console puts each section into its slot (admin_layout.h) and calls the hooks below.

#include "screens/admin/admin_context.h"

#include <QWidget>

class AdminConsoleSection : public QWidget {
    Q_OBJECT

public:
    AdminConsoleSection(AdminContext& context, QWidget* parent = nullptr) : QWidget(parent), m_context(context) {}

    AdminContext& context() const { return m_context; }

    // Once, after every section of the console exists: the section's loads at start.
    virtual void start() {}
    // Each time the owner selects the section's tab.
    virtual void tabEntered() {}
    // The header button of the section's card (the refresh icons of the card table) presses this;
    // the button is enabled while headerActionEnabled() holds.
    virtual void headerAction() {}
    virtual bool headerActionEnabled() const { return false; }

signals:
    // headerActionEnabled() may have changed.
    void headerStateChanged();

private:
    AdminContext& m_context;
};
