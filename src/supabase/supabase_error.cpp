#include "supabase/supabase_error.h"

#include <utility>

SupabaseError::SupabaseError(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}

PostgrestError::PostgrestError(QString code, const QString& message, QString details, QString hint, int httpStatus)
    : SupabaseError(message),
      m_code(std::move(code)),
      m_details(std::move(details)),
      m_hint(std::move(hint)),
      m_httpStatus(httpStatus) {}

namespace {
QString functionsMessage(int status, const QString& reason) {
    QString text = QStringLiteral("Edge Function returned a non-2xx status code (%1").arg(status);
    if (!reason.isEmpty()) text += QStringLiteral(" ") + reason;
    return text + QStringLiteral(").");
}
}  // namespace

FunctionsError::FunctionsError(int status, Json details, QString reasonPhrase)
    : SupabaseError(functionsMessage(status, reasonPhrase)),
      m_status(status),
      m_details(std::move(details)),
      m_reasonPhrase(std::move(reasonPhrase)) {}

StorageError::StorageError(int status, QString code, const QString& message)
    : SupabaseError(message), m_status(status), m_code(std::move(code)) {}

AuthError::AuthError(int status, QString code, const QString& message)
    : SupabaseError(message), m_status(status), m_code(std::move(code)) {}
