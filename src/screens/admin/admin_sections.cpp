#include "screens/admin/admin_sections.h"

#include "screens/admin/admin_console_section.h"

AdminConsoleSection* createAdminSection(AdminSlot slot, AdminContext& context, QWidget* parent) {
    Q_UNUSED(context);
    Q_UNUSED(parent);
    switch (slot) {
    default:
        return nullptr;
    }
}
