/*
 * Registers the packaged font files with Qt and remembers which family name each typeface
 * received. ensureLoaded() fills a process-wide registry that family() and isAvailable() then
 * read. Neither of those loads anything, so before ensureLoaded() has run, family() gives a
 * fallback and isAvailable() is false.
 */
#include "theme/typefaces.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTypefaces, "tivorn.typefaces")

namespace {

struct Registry {
    bool loaded = false;
    QHash<int, QString> families;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<Typeface> typefaceOfFile(const QString& fileName) {
    if (fileName.startsWith(QLatin1String("SpaceGrotesk"))) return Typeface::SpaceGrotesk;
    if (fileName.startsWith(QLatin1String("Fraunces"))) return Typeface::Fraunces;
    if (fileName.startsWith(QLatin1String("NotoSans"))) return Typeface::NotoSans;
    return std::nullopt;
}

}  // namespace

void Typefaces::ensureLoaded() {
    auto& r = registry();
    // Returning before the flag is set means that a call made too early, without a
    // QGuiApplication, doesn't use up the one load.
    if (r.loaded || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return;
    }
    // Set before the loop, so a face that fails to load isn't tried again on later calls.
    r.loaded = true;
    const QDir dir(QString::fromLatin1(kResourceDir));
    const auto files = dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name);
    for (const auto& file : files) {
        const auto typeface = typefaceOfFile(file);
        if (!typeface) {
            continue;
        }
        const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
        const auto families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
        if (families.isEmpty()) {
            qCWarning(lcTypefaces, "could not load the packaged face %s", qPrintable(file));
            continue;
        }
        // The family name comes from the font itself and may differ from the file name. insert()
        // replaces, so when several files share a prefix, the last one in name order that loads
        // decides the family.
        r.families.insert(int(*typeface), families.first());
    }
}

QString Typefaces::family(Typeface typeface) {
    const auto& families = registry().families;
    const auto it = families.constFind(int(typeface));
    if (it != families.constEnd()) {
        return *it;
    }
    // Without a GUI application the system font can't be asked for, so the logical name stands in.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return logicalName(typeface);
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

bool Typefaces::isAvailable(Typeface typeface) {
    return registry().families.contains(int(typeface));
}

QString Typefaces::logicalName(Typeface typeface) {
    switch (typeface) {
    case Typeface::SpaceGrotesk: return QStringLiteral("SpaceGrotesk");
    case Typeface::Fraunces: return QStringLiteral("Fraunces");
    case Typeface::NotoSans: return QStringLiteral("NotoSans");
    }
    return {};
}
