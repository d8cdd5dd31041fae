// What every widget test process gets at start, as the application does in its main: the
// application-wide input rules of the pages.
#include "uikit/button_keys.h"
#include "uikit/scroll_input_policy.h"

#include <QCoreApplication>

namespace {
void uiSetupInstallInputRules() {
    ScrollInputPolicy::install();
    ButtonKeys::install();
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(uiSetupInstallInputRules)
