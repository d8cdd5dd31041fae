#pragma once
// The build flavour, fixed when the program is built (-DTIVORN_BUILD_FLAVOR=demo). Only "demo",
// in any case, changes anything: the demo sign-in and the demo walkthrough. The definition is
// given to the widget library and what links it (src/app/CMakeLists.txt); elsewhere it is "prod".

#include <QString>

#ifndef TIVORN_BUILD_FLAVOR
#define TIVORN_BUILD_FLAVOR "prod"
#endif

class BuildConfig {
public:
    static QString flavor() { return QString::fromUtf8(TIVORN_BUILD_FLAVOR); }
    static bool isDemoMode() { return flavor().toLower() == QLatin1String("demo"); }
};
