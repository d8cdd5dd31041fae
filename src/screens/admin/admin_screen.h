#pragma once
// The Admin tab: the administration console for an owner who is not viewing the application as a
// free user; anyone else sees the access panel. The console is a header, the tab strip and the
// cards of the selected tab (admin_layout.h), each card holding the sections of its slots.
//
// The console is made the first time an owner sees the screen, and then kept: leaving a tab or the
// Admin tab resets nothing. Its cards are made with it for the tab shown and for the tabs whose
// sections load at start (they start their loads then, in card order; the catalogue's load is the
// context's own and starts without its section); the other tabs' cards are made when the tab is
// first chosen or one of them is asked for. Nothing polls. The entry animation runs once, when the
// console is made.

#include "screens/admin/admin_context.h"
#include "screens/admin/admin_layout.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QWidget>

class AdminConsoleSection;
class AdminSectionCard;
class AdminTabStrip;
class AnimationController;
class QStackedLayout;
class QVBoxLayout;
class ToneLabel;

class AdminScreen final : public QWidget {
    Q_OBJECT

public:
    static inline const QString kAccessText = QStringLiteral("Admin access is available to the Owner role only.");

    // The backend services exist when the backend is configured (the sign-in's client).
    static AdminContext::Options defaultOptions(AuthController* auth);

    AdminScreen(AuthController* auth, AppState* appState, AnalyticsController* analytics, AdminContext::Options options,
                QWidget* parent = nullptr);
    ~AdminScreen() override;

    // None until an owner has seen the console.
    AdminContext* context() const { return m_context; }
    bool isConsoleShown() const;
    AnimationController* entryAnimation() const { return m_entry; }

    AdminTab selectedTab() const { return m_selectedTab; }
    void selectTab(AdminTab tab);
    QStringList tabLabels() const;
    // The cards of the selected tab, top to bottom.
    QList<AdminSectionCard*> visibleCards() const;
    // Asked for a card of a tab not built yet, builds that tab's cards.
    AdminSectionCard* card(const QString& name);
    // None for a slot no section of this build fills; builds the slot's tab as card() does.
    AdminConsoleSection* section(AdminSlot slot);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshGate();
    void buildConsole();
    QWidget* buildPage(AdminTab tab, QWidget* parent);
    // Fills a tab's page with its cards, once.
    void ensurePage(AdminTab tab);
    AdminSectionCard* buildCard(const admin_layout::CardSpec& spec, int index, QWidget* parent, QVBoxLayout* page);

    AuthController* m_auth;
    AppState* m_appState;
    AnalyticsController* m_analytics;
    AdminContext::Options m_options;
    AdminContext* m_context = nullptr;
    QStackedLayout* m_stack;
    QWidget* m_access;
    QWidget* m_console = nullptr;
    AdminTabStrip* m_tabStrip = nullptr;
    AnimationController* m_entry = nullptr;
    AdminTab m_selectedTab = AdminTab::overview;
    QHash<int, QWidget*> m_pages;
    QSet<int> m_filledPages;
    QHash<QString, AdminSectionCard*> m_cards;
    QHash<int, AdminConsoleSection*> m_sections;
};
