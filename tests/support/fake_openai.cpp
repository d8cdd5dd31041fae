/*
 * Wires a real OpenAiService to the fake server through ApiConfig; start() must come before
 * begin(), since the base URL holds the listening port.
 */
#include "fake_openai.h"

#include "test_checks.h"

#include "services/api_config.h"

#include <QHash>

bool FakeOpenAi::start() {
    ApiConfig::setOverrides(std::nullopt);
    return server.start();
}

void FakeOpenAi::begin() {
    server.reset();
    configure(true);
    m_http = std::make_unique<HttpClient>();
    m_openAi = std::make_unique<OpenAiService>(*m_http);
}

void FakeOpenAi::end() {
    // The service was built on a reference to the client, so it goes first.
    m_openAi.reset();
    m_http.reset();
}

void FakeOpenAi::configure(bool withKey) {
    QHash<QString, QString> values{{QStringLiteral("OPENAI_BASE_URL"), server.baseUrl()},
                                   {QStringLiteral("OPENAI_TEXT_MODEL"), QString::fromLatin1(testsupport::kTextModelUnderTest)}};
    if (withKey) values.insert(QStringLiteral("OPENAI_API_KEY"), m_apiKey);
    ApiConfig::setValues(values);
}
