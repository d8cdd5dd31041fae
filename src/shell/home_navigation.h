#pragma once
// The shell's tab identifiers, in the order the tabs appear.

#include <QString>

#include <optional>

enum class HomeDestination { home, browse, library, studio, admin, settings };

// "home", "browse", ...
QString toString(HomeDestination destination);
std::optional<HomeDestination> homeDestinationFromString(const QString& text);
