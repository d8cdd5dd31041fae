#pragma once
// The packaged typefaces. Faces are read from the application's resources; when a face is missing
// (a build without the assets, a damaged file) text falls back to the system's general font.

#include "theme/app_theme.h"

#include <QString>

class Typefaces {
public:
    // Registers every packaged face once; later calls do nothing. Needs a QGuiApplication.
    static void ensureLoaded();

    // The family name to ask the font database for.
    static QString family(Typeface typeface);
    static bool isAvailable(Typeface typeface);

    // The names text styles use for the faces: "SpaceGrotesk", "Fraunces", "NotoSans".
    static QString logicalName(Typeface typeface);

    // Where the packaged faces live inside the resources.
    static constexpr const char* kResourceDir = ":/assets/fonts";
};
