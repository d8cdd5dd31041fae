#include "screens/admin/admin_sections.h"

#include "screens/admin/admin_console_section.h"
#include "screens/admin/deck_catalog_section.h"
#include "screens/admin/language_masters_section.h"
#include "screens/admin/users_reports_section.h"

AdminConsoleSection* createAdminSection(AdminSlot slot, AdminContext& context, QWidget* parent) {
    switch (slot) {
    case AdminSlot::deckCatalog: return new DeckCatalogSection(context, parent);
    case AdminSlot::masterLanguageBackfill:
    case AdminSlot::regenerateLanguageVariants:
    case AdminSlot::masterDomainCleanup:
    case AdminSlot::syncMasterCategories:
    case AdminSlot::categoryDomains:
    case AdminSlot::resetDomainCache: return new LanguageMastersSection(slot, context, parent);
    case AdminSlot::usersReports: return new UsersReportsSection(context, parent);
    default:
        return nullptr;
    }
}
