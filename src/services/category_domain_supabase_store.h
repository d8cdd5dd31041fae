#pragma once
// The domains table and its match procedure on the backend, through the project's client.

#include "services/category_domain_store.h"

#include <memory>

class SupabaseClient;

class SupabaseCategoryDomainStore final : public CategoryDomainStore {
public:
    // The client is shared with the rest of the application and must outlive the store.
    explicit SupabaseCategoryDomainStore(SupabaseClient& client);

    QCoro::Task<Json> callProcedure(QString procedure, Json arguments) override;
    QCoro::Task<std::optional<Json>> selectAtMostOne(QString table, QString columns, Filters filters) override;
    QCoro::Task<> insertRow(QString table, Json row) override;
    QCoro::Task<> updateRows(QString table, Json values, QString column, Json value) override;

private:
    SupabaseClient& m_client;
};
