#pragma once
// Failures of the backend client. Each carries the server's own code and message, so callers
// can tell a missing column or a refused sign-in apart from a network fault; what() is one line
// of English that a screen can show as it stands.

#include "platform/json.h"

#include <QString>

#include <stdexcept>

class SupabaseError : public std::runtime_error {
public:
    explicit SupabaseError(const QString& message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// A failed PostgREST request (tables and remote procedures).
class PostgrestError : public SupabaseError {
public:
    PostgrestError(QString code, const QString& message, QString details, QString hint, int httpStatus);
    QString code() const { return m_code; }
    QString details() const { return m_details; }
    QString hint() const { return m_hint; }
    int httpStatus() const { return m_httpStatus; }

private:
    QString m_code;
    QString m_details;
    QString m_hint;
    int m_httpStatus = 0;
};

// An edge function that answered with a status outside 2xx. `details` is the decoded reply: its
// JSON value, or its text as a JSON string, or null when the body was empty.
class FunctionsError : public SupabaseError {
public:
    FunctionsError(int status, Json details, QString reasonPhrase);
    int status() const { return m_status; }
    const Json& details() const { return m_details; }
    QString reasonPhrase() const { return m_reasonPhrase; }

private:
    int m_status = 0;
    Json m_details;
    QString m_reasonPhrase;
};

class StorageError : public SupabaseError {
public:
    StorageError(int status, QString code, const QString& message);
    int status() const { return m_status; }
    QString code() const { return m_code; }

private:
    int m_status = 0;
    QString m_code;
};

class AuthError : public SupabaseError {
public:
    AuthError(int status, QString code, const QString& message);
    int status() const { return m_status; }
    QString code() const { return m_code; }

private:
    int m_status = 0;
    QString m_code;
};

// The realtime socket or a channel failed (join refused, connection lost).
class RealtimeError : public SupabaseError {
public:
    using SupabaseError::SupabaseError;
};
