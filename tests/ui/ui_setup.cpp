// What every widget test process gets at start, as the application does in its main: the
// application-wide input rules of the pages.
#include "uikit/scroll_input_policy.h"

#include <QCoreApplication>

namespace {
void uiSetupInstallInputRules() { ScrollInputPolicy::install(); }
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(uiSetupInstallInputRules)
