#include "utils/version.h"

namespace tivorn {
QString versionText() { return QStringLiteral("0.1.0"); }
}
