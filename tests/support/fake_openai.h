#pragma once
// The OpenAI service pointed at a FakeProviderServer, as the advisor tests drive it: the text
// model is kTextModelUnderTest (what chatRequestBody expects) and the key is `apiKey` unless a
// test takes it away. Each test function gets a fresh service over a fresh HTTP client, and
// forgets the previous test's traffic.

#include "fake_provider_server.h"

#include "platform/http_client.h"
#include "services/openai_service.h"

#include <QString>

#include <memory>

class FakeOpenAi final {
public:
    explicit FakeOpenAi(QString apiKey) : m_apiKey(std::move(apiKey)) {}

    // Once per test case: listens on a free port and clears any configuration overrides.
    bool start();
    // Before each test function: forgets recorded requests and queued replies, configures the
    // provider with the key and makes a fresh service.
    void begin();
    // After each test function, once whatever uses service() is gone.
    void end();
    // Sets the provider configuration again, with or without the key.
    void configure(bool withKey);

    OpenAiService& service() { return *m_openAi; }

    FakeProviderServer server;

private:
    QString m_apiKey;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<OpenAiService> m_openAi;
};
