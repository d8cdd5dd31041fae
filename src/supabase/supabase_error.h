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
// JSON value, or its text as a JSON string, or null when the body was empty. The message is the
// function's own reason when the reply gives one (replyText), so a refusal reaches the user in
// the function's words; otherwise it names the status.
class FunctionsError : public SupabaseError {
public:
    FunctionsError(int status, Json details, QString reasonPhrase);
    // The reason a function's reply gives, in any of the shapes functions answer with: an object's
    // "error" (text, or an object with its own "message"), "message", "msg" or
    // "error_description", or a plain-text body (its first line). None when it gives none.
    static std::optional<QString> replyText(const Json& reply);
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
