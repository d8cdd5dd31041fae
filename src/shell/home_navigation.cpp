#include "shell/home_navigation.h"

#include <array>

namespace {
constexpr std::array kAll{HomeDestination::home,  HomeDestination::browse, HomeDestination::library,
                          HomeDestination::studio, HomeDestination::admin,  HomeDestination::settings};
}

QString toString(HomeDestination destination) {
    switch (destination) {
    case HomeDestination::home: return QStringLiteral("home");
    case HomeDestination::browse: return QStringLiteral("browse");
    case HomeDestination::library: return QStringLiteral("library");
    case HomeDestination::studio: return QStringLiteral("studio");
    case HomeDestination::admin: return QStringLiteral("admin");
    case HomeDestination::settings: return QStringLiteral("settings");
    }
    return {};
}

std::optional<HomeDestination> homeDestinationFromString(const QString& text) {
    for (auto d : kAll) {
        if (toString(d) == text) return d;
    }
    return std::nullopt;
}
