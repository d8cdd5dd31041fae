#pragma once
// Which class fills each slot of the console. A slot whose section is not part of this build gets
// none and stays empty. A class that fills several slots is made once per slot with the slot it is
// for.

#include "screens/admin/admin_layout.h"

class AdminContext;
class AdminConsoleSection;
class QWidget;

AdminConsoleSection* createAdminSection(AdminSlot slot, AdminContext& context, QWidget* parent);
