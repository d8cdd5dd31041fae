#pragma once
// Checks shared by the service tests: readable QCOMPARE output for optional texts, a JSON
// comparison that prints both sides, and the message a failing task ends with.

#include "platform/json.h"
#include "wait_task.h"

#include <QString>
#include <QStringList>
#include <QTest>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace QTest {
template <>
inline char* toString(const std::optional<QString>& value) {
    return value ? QTest::toString(*value) : qstrdup("none");
}
}  // namespace QTest

// Json converts implicitly to almost anything, which sends QCOMPARE's overloads astray.
#define COMPARE_JSON(actual, expected)                                                                \
    QVERIFY2((actual) == (expected), qPrintable(QStringLiteral("\n  actual:   %1\n  expected: %2")       \
                                                    .arg(json::dumpText(actual), json::dumpText(expected))))

namespace testsupport {

// The text model the advisor tests configure (see FakeOpenAi).
inline constexpr char kTextModelUnderTest[] = "text-model-under-test";

// The body an advisor's chat completion sends: the test model, JSON-object mode, a system and a
// user message.
inline Json chatRequestBody(double temperature, const QString& system, const QString& user) {
    Json body = Json::object();
    body["model"] = kTextModelUnderTest;
    body["temperature"] = temperature;
    body["response_format"] = {{"type", "json_object"}};
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
    return body;
}

// The message `task` fails with; "<no failure>" when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    try {
        testsupport::waitTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("<no failure>");
}

// The member names of a JSON object in their stored order.
inline QStringList keysOf(const Json& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys << QString::fromStdString(it.key());
    return keys;
}

}  // namespace testsupport
