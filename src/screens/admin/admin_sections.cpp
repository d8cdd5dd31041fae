/*
 * Turns a console slot into a new section object with a single switch: a matched slot allocates
 * its section with the shared context and the parent widget and returns it through the base
 * pointer, and a slot without a case gives null.
 */
#include "screens/admin/admin_sections.h"

#include "screens/admin/admin_ai_section.h"
#include "screens/admin/admin_console_section.h"
#include "screens/admin/analytics_section.h"
#include "screens/admin/app_config_section.h"
#include "screens/admin/backend_queue_section.h"
#include "screens/admin/category_covers_section.h"
#include "screens/admin/category_intelligence_section.h"
#include "screens/admin/deck_catalog_section.h"
#include "screens/admin/grammar_coverage_section.h"
#include "screens/admin/language_masters_section.h"
#include "screens/admin/topic_coverage_section.h"
#include "screens/admin/topic_policy_section.h"
#include "screens/admin/topic_policy_test_section.h"
#include "screens/admin/users_reports_section.h"
#include "screens/admin/worker_controls_section.h"

// Nothing made here is remembered, so asking twice for one slot makes two sections; a caller that
// wants one per slot has to keep the pointer. The result can be null and must be tested before
// use.
AdminConsoleSection* createAdminSection(AdminSlot slot, AdminContext& context, QWidget* parent) {
    switch (slot) {
    case AdminSlot::adminAi: return new AdminAiSection(context, parent);
    case AdminSlot::deckCatalog: return new DeckCatalogSection(context, parent);
    // These six slots share one class, which is told its slot as the first argument; the other
    // classes fill a single slot and are not told which.
    case AdminSlot::masterLanguageBackfill:
    case AdminSlot::regenerateLanguageVariants:
    case AdminSlot::masterDomainCleanup:
    case AdminSlot::syncMasterCategories:
    case AdminSlot::categoryDomains:
    case AdminSlot::resetDomainCache: return new LanguageMastersSection(slot, context, parent);
    case AdminSlot::usersReports: return new UsersReportsSection(context, parent);
    case AdminSlot::appConfiguration: return new AppConfigSection(context, parent);
    case AdminSlot::backendControls: return new WorkerControlsSection(context, parent);
    case AdminSlot::backendQueue: return new BackendQueueSection(context, parent);
    case AdminSlot::topicCoverageAdvisor: return new TopicCoverageSection(context, parent);
    case AdminSlot::categoryIntelligence: return new CategoryIntelligenceSection(context, parent);
    case AdminSlot::deckPreviewImages: return new CategoryCoversSection(context, parent);
    case AdminSlot::grammarCoverage: return new GrammarCoverageSection(context, parent);
    case AdminSlot::topicPolicy: return new TopicPolicySection(context, parent);
    case AdminSlot::testPolicy: return new TopicPolicyTestSection(context, parent);
    case AdminSlot::analytics: return new AnalyticsSection(context, parent);
    // With a default present, the usual compiler warning about unhandled enum values stays silent:
    // a slot added without a case here simply yields null.
    default:
        return nullptr;
    }
}
