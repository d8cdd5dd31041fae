/*
 * Flattens one usage event into a JSON object keyed by column name, with empty optionals written
 * as explicit nulls.
 */
#include "services/analytics/analytics_event.h"

Json AnalyticsEvent::toJson() const {
    Json row = Json::object();
    row["event_name"] = eventName;
    row["user_id"] = userId;
    row["session_id"] = json::orNull(sessionId);
    row["screen"] = json::orNull(screen);
    // A list or plain value is replaced by {}, so this key holds an object whatever the event
    // carried.
    row["metadata"] = metadata.is_object() ? metadata : Json::object();
    row["role"] = json::orNull(role);
    row["is_demo"] = isDemo;
    row["duration_ms"] = json::orNull(durationMs);
    row["success"] = json::orNull(success);
    row["source"] = source;
    row["deck_id"] = json::orNull(deckId);
    row["job_id"] = json::orNull(jobId);
    row["platform"] = platform;
    return row;
}
