/*
 * Copies queued mails from auth.outbox into a folder, one file per row in id order. The highest id
 * written serves as the cursor: it is recovered from the file names on first use, bounds the
 * query, and moves on only after a file is committed, so a failed write is tried again on the next
 * call.
 */
#include "mailbox.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

Mailbox::Mailbox(QString folder) : m_folder(std::move(folder)) {}

QByteArray Mailbox::fileText(const QString& date, const QString& to, const QString& subject, const QString& kind,
                             const QString& link, const QString& body) {
    // Header values come from the database; a line break in one must not start a header of its own.
    const auto line = [](const char* name, QString value) {
        value.replace('\r', ' ').replace('\n', ' ');
        return QByteArray(name) + ": " + value.toUtf8() + '\n';
    };
    QByteArray text = line("Date", date) + line("To", to) + line("Subject", subject) + line("Kind", kind);
    if (!link.isEmpty()) text += line("Link", link);
    return text + '\n' + body.toUtf8();
}

void Mailbox::deliver(PgConnection& conn) {
    if (m_folder.isEmpty()) return;
    // Held through the query and the writes, so two callers can't start from the same cursor.
    QMutexLocker lock(&m_mutex);
    QDir dir(m_folder);
    if (!dir.exists() && !QDir().mkpath(m_folder)) return;
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (m_delivered < 0) {
        m_delivered = 0;
        // The digits before the first dash are the id: 000000000042-x.eml gives 42. A name without
        // a leading number counts as 0.
        for (const QString& name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files))
            m_delivered = std::max(m_delivered, name.section('-', 0, 0).toLongLong());
    }
    if (!conn.begin().ok) return;
    // The final true limits the role to this transaction, so the rollback below also restores the
    // previous one.
    PgResult r = conn.exec("SELECT set_config('role', 'auth_admin', true)");
    if (r.ok)
        r = conn.exec("SELECT id, to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), kind, recipient, subject, "
                      "body, coalesce(link, '') FROM auth.outbox WHERE id > $1 ORDER BY id LIMIT 1000",
                      {QByteArray::number(m_delivered)});
    // Only reads were made, so nothing is lost, and no transaction stays open during the file
    // writes.
    conn.rollback();
    if (!r.ok) return;
    for (const auto& row : r.rows) {
        const qint64 id = row[0].value_or("0").toLongLong();
        const auto field = [&](int i) { return QString::fromUtf8(row[i].value_or(QByteArray())); };
        // Named by number so that the names sort as the mails were queued.
        QSaveFile file(dir.filePath(QStringLiteral("%1-%2.eml").arg(id, 12, 10, QLatin1Char('0')).arg(field(2))));
        if (!file.open(QIODevice::WriteOnly)) return;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(fileText(field(1), field(3), field(4), field(2), field(6), field(5)));
        // Stops instead of skipping: a later success would move the cursor past this mail.
        if (!file.commit()) return;
        m_delivered = id;
    }
}
