#pragma once
#include <QString>

namespace tivorn {
// The application's version text, as the settings screen and the changelog show it.
QString versionText();
}
