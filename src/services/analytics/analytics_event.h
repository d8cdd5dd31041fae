#pragma once
// One usage event as the analytics table stores it.

#include "platform/json.h"

#include <QString>

#include <optional>

struct AnalyticsEvent {
    QString eventName;
    QString userId;
    std::optional<QString> sessionId;
    std::optional<QString> screen;
    Json metadata = Json::object();
    std::optional<QString> role;
    bool isDemo = false;
    std::optional<qint64> durationMs;
    std::optional<bool> success;
    QString source = QStringLiteral("app");
    std::optional<QString> deckId;
    std::optional<QString> jobId;
    QString platform = QStringLiteral("windows");

    // The table row: all 13 keys, null where the event has no value. The row carries no time of
    // its own; the backend stamps it.
    Json toJson() const;

    friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;
};
