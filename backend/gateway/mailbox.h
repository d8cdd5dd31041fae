#pragma once
// The local backend's mailbox. Nothing is sent from this machine: the mails the auth service
// would send (confirmation, one-time sign-in, recovery, e-mail change) are queued in auth.outbox
// and copied here as one text file each, named by their number, so the operator can open the
// links (backend/scripts/local-backend mail DIR lists them, newest first).

#include "pg_connection.h"

#include <QMutex>
#include <QString>

class Mailbox {
public:
    // `folder`: where the mails go; empty: nowhere (the outbox table alone).
    explicit Mailbox(QString folder);

    // Copies the outbox rows not yet in the folder. Runs outside any open transaction on `conn`.
    void deliver(PgConnection& conn);

    // One mail's file text: headers (Date, To, Subject, Kind, Link), a blank line, the body.
    static QByteArray fileText(const QString& date, const QString& to, const QString& subject, const QString& kind,
                               const QString& link, const QString& body);

private:
    QMutex m_mutex;
    QString m_folder;
    qint64 m_delivered = -1;  // the highest outbox id in the folder; -1: not looked yet
};
