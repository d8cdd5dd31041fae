#pragma once
// Every request a backend client sends, as "METHOD path" (without the query), its query and its
// reply's status, in the order their replies finished. Header-only; counts by prefix
// ("GET /rest/v1/deck_previews").

#include "supabase/supabase_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>

namespace testsupport {

// Every request the client sends, as "METHOD path" (without the query).
class RequestLog {
public:
    explicit RequestLog(SupabaseClient& client) {
        m_connection = QObject::connect(&client.network(), &QNetworkAccessManager::finished, &client, [this](QNetworkReply* reply) {
            QByteArray verb = reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
            if (verb.isEmpty()) {
                switch (reply->operation()) {
                case QNetworkAccessManager::GetOperation: verb = "GET"; break;
                case QNetworkAccessManager::PostOperation: verb = "POST"; break;
                case QNetworkAccessManager::PutOperation: verb = "PUT"; break;
                case QNetworkAccessManager::DeleteOperation: verb = "DELETE"; break;
                default: verb = "OTHER"; break;
                }
            }
            m_entries.append(QString::fromLatin1(verb) + ' ' + reply->request().url().path());
            m_queries.append(reply->request().url().query(QUrl::FullyDecoded));
            m_statuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        });
    }
    // A log that goes before its client stops counting: the client may serve later tests.
    ~RequestLog() { QObject::disconnect(m_connection); }
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    void clear() {
        m_entries.clear();
        m_queries.clear();
        m_statuses.clear();
    }
    QStringList entries() const { return m_entries; }
    QStringList queries() const { return m_queries; }
    // The HTTP status of each reply (0: none, a network failure).
    QList<int> statuses() const { return m_statuses; }
    // The requests of this prefix whose reply had this status.
    int count(const QString& prefix, int status) const {
        int n = 0;
        for (qsizetype i = 0; i < m_entries.size(); ++i) n += m_entries.at(i).startsWith(prefix) && m_statuses.at(i) == status ? 1 : 0;
        return n;
    }
    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& e : m_entries) n += e.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    QMetaObject::Connection m_connection;
    QStringList m_entries;
    QStringList m_queries;
    QList<int> m_statuses;
};

}  // namespace testsupport
