/*
 * Builds the exceptions the backend client throws, with one message shared by what() and
 * message(). Most of the work is in FunctionsError, which searches a function's reply for a
 * readable reason and falls back to a text made from the HTTP status.
 */
#include "supabase/supabase_error.h"

#include <QStringList>

#include <utility>

SupabaseError::SupabaseError(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}

PostgrestError::PostgrestError(QString code, const QString& message, QString details, QString hint, int httpStatus)
    : SupabaseError(message),
      m_code(std::move(code)),
      m_details(std::move(details)),
      m_hint(std::move(hint)),
      m_httpStatus(httpStatus) {}

namespace {
// Status 503 with its reason gives "Edge Function returned a non-2xx status code (503 Service
// Unavailable)."
QString functionsMessage(int status, const QString& reason) {
    QString text = QStringLiteral("Edge Function returned a non-2xx status code (%1").arg(status);
    if (!reason.isEmpty()) text += QStringLiteral(" ") + reason;
    return text + QStringLiteral(").");
}
}  // namespace

std::optional<QString> FunctionsError::replyText(const Json& reply) {
    if (reply.is_string()) {
        // A plain-text reply: its first non-blank line, kept to a line's length.
        for (const QString& line : QString::fromStdString(reply.get_ref<const std::string&>()).split('\n')) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty()) return trimmed.left(300);
        }
        return std::nullopt;
    }
    if (!reply.is_object()) return std::nullopt;
    // The order is the priority. A nested object is searched the same way, so {"error":
    // {"message": "Deck is full"}} gives "Deck is full"; one without a reason lets the search go
    // on to the next key.
    for (const char* key : {"error", "message", "msg", "error_description"}) {
        const Json& value = json::at(reply, key);
        if (value.is_object()) {
            if (auto inner = replyText(value)) return inner;
            continue;
        }
        if (auto text = json::nonBlankText(value)) return text;
    }
    return std::nullopt;
}

// The base class is initialised first, so replyText() and functionsMessage() read details and
// reasonPhrase before the members move them away.
FunctionsError::FunctionsError(int status, Json details, QString reasonPhrase)
    : SupabaseError(replyText(details).value_or(functionsMessage(status, reasonPhrase))),
      m_status(status),
      m_details(std::move(details)),
      m_reasonPhrase(std::move(reasonPhrase)) {}

StorageError::StorageError(int status, QString code, const QString& message)
    : SupabaseError(message), m_status(status), m_code(std::move(code)) {}

AuthError::AuthError(int status, QString code, const QString& message)
    : SupabaseError(message), m_status(status), m_code(std::move(code)) {}
