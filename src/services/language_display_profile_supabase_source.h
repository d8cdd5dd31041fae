#pragma once
// The display-profile table read through the backend client.

#include "services/language_display_profile_service.h"

class SupabaseClient;

class SupabaseLanguageDisplayProfileSource final : public LanguageDisplayProfileSource {
public:
    // The client is shared with the rest of the application and must outlive the source.
    explicit SupabaseLanguageDisplayProfileSource(SupabaseClient& client) : m_client(client) {}

    QCoro::Task<std::optional<Json>> fetchProfileRow(QString table, QString columns, QString key) override;

private:
    SupabaseClient& m_client;
};
