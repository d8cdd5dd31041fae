#include "screens/admin/admin_sections.h"

#include "screens/admin/admin_ai_section.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/analytics_section.h"
#include "screens/admin/deck_catalog_section.h"

AdminConsoleSection* createAdminSection(AdminSlot slot, AdminContext& context, QWidget* parent) {
    switch (slot) {
    case AdminSlot::adminAi: return new AdminAiSection(context, parent);
    case AdminSlot::deckCatalog: return new DeckCatalogSection(context, parent);
    case AdminSlot::analytics: return new AnalyticsSection(context, parent);
    default:
        return nullptr;
    }
}
