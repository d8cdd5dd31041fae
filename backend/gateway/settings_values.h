#pragma once
// The key=value lines of a settings file (the gateway's, the worker's), read through this class so
// that the keys a program knows are exactly those it reads: a key asked for with value() or
// contains() is known, wherever in the reading it is asked for. A key of the file that nothing
// asked for is unknown, and the start ends naming it, so a misspelt or foreign setting is never
// ignored without a word.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class SettingsValues {
public:
    explicit SettingsValues(QHash<QString, QString> values) : m_values(std::move(values)) {}

    // The value of `key` (empty when the file lacks it); `key` is known from now on.
    QString value(const QString& key) const {
        m_read.insert(key);
        return m_values.value(key);
    }
    bool contains(const QString& key) const {
        m_read.insert(key);
        return m_values.contains(key);
    }
    // Every key of the file, without marking any known: for reading a family of keys, each of
    // which the reader then asks for, or accepts with acceptWhere().
    const QHash<QString, QString>& all() const { return m_values; }
    // Marks the keys of the file that `known` accepts as known (a family of keys another part of
    // the program reads later, such as the application's settings).
    void acceptWhere(const std::function<bool(const QString&)>& known) const {
        for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
            if (known(it.key())) m_read.insert(it.key());
    }
    // The keys of the file nothing asked for, sorted.
    QStringList unknown() const {
        QStringList keys;
        for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
            if (!m_read.contains(it.key())) keys.append(it.key());
        keys.sort();
        return keys;
    }

private:
    QHash<QString, QString> m_values;
    mutable QSet<QString> m_read;
};

namespace settings {

// The application's own settings (upper-case keys), which the gateway's file may carry for the
// free sign-up budget and the worker's for the providers: the keys the application reads
// (ApiConfig::fileKeys()), and every key of the provider families OPENAI_, ELEVENLABS_ and
// PROVIDER_, which local-backend has always copied from the environment into the worker's file.
bool isApplicationKey(const QString& key);

// "unknown key "x"" / "unknown keys "x", "y"", for a start that ends on them.
QString describeUnknown(const QStringList& keys);

}  // namespace settings
