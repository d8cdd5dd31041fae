#include "services/onboarding_store.h"

#include "platform/files.h"
#include "platform/json.h"

#include <QFileInfo>

#include <exception>

OnboardingStore::OnboardingStore(QString filePath) : m_path(std::move(filePath)) {}

QString OnboardingStore::filePath() const {
    if (!m_path.isEmpty()) return m_path;
    try {
        return files::appSupportPath(kFileName);
    } catch (const std::exception&) {
        return kFileName;
    }
}

bool OnboardingStore::readAnswer() {
    try {
        if (m_path.isEmpty()) m_path = files::appSupportPath(kFileName);
    } catch (const std::exception&) {
        return false;
    }
    if (!QFileInfo::exists(m_path)) return false;
    const auto text = files::readAll(m_path);
    if (!text || text->trimmed().isEmpty()) return false;
    const Json parsed = json::parse(*text);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    const Json& seen = json::at(parsed, "demo_seen");
    return seen.is_boolean() && seen.get<bool>();
}

QCoro::Task<bool> OnboardingStore::hasSeenDemo() {
    if (!m_answer) m_answer = readAnswer();
    co_return bool(*m_answer);
}
