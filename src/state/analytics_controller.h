#pragma once
// The front of the analytics service: screens record events here; it follows the signed-in user
// of the sign-in controller and opens and closes usage sessions with the application lifecycle.

#include "services/analytics/analytics_service.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SupabaseClient;

// What the analytics controller reads of the sign-in controller.
class AnalyticsUserSource {
public:
    virtual ~AnalyticsUserSource() = default;
    virtual std::optional<QString> currentUserId() const = 0;
    // The identifier text of the signed-in user's role ("owner", "subscriber", "free",
    // "undercoverBoss"), none when signed out.
    virtual std::optional<QString> currentRoleName() const = 0;
    virtual bool isDemoAccount() const = 0;
    // Calls `listener` after every change of the sign-in controller, while `context` lives.
    virtual void subscribe(QObject* context, std::function<void()> listener) = 0;
};

// Reads a sign-in controller that offers user() (an optional record with `id` and `role`, the role
// named by toString), isDemoAccount() and a changed() signal, as AuthController does.
template <typename Auth>
class SignInUserSource final : public AnalyticsUserSource {
public:
    explicit SignInUserSource(Auth& auth) : m_auth(&auth) {}

    std::optional<QString> currentUserId() const override {
        if (!m_auth || !m_auth->user()) return std::nullopt;
        return m_auth->user()->id;
    }
    std::optional<QString> currentRoleName() const override {
        if (!m_auth || !m_auth->user()) return std::nullopt;
        return toString(m_auth->user()->role);
    }
    bool isDemoAccount() const override { return m_auth && m_auth->isDemoAccount(); }
    void subscribe(QObject* context, std::function<void()> listener) override {
        if (m_auth) QObject::connect(m_auth.data(), &Auth::changed, context, std::move(listener));
    }

private:
    QPointer<Auth> m_auth;
};

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class AnalyticsController final : public QObject {
    Q_OBJECT
public:
    // One Supabase sink over `client` and the configured analytics table, none without a client.
    AnalyticsController(std::unique_ptr<AnalyticsUserSource> user, SupabaseClient* client,
                        AnalyticsService::Seams seams = {}, QObject* parent = nullptr);
    // Over the given sinks (tests).
    AnalyticsController(std::unique_ptr<AnalyticsUserSource> user, std::vector<std::shared_ptr<AnalyticsSink>> sinks,
                        AnalyticsService::Seams seams = {}, QObject* parent = nullptr);
    ~AnalyticsController() override;

    void trackEvent(const QString& eventName, const Json& properties, const QString& screen,
                    const std::optional<QString>& deckId = std::nullopt, std::optional<qint64> durationMs = std::nullopt,
                    std::optional<bool> success = std::nullopt);

    // Resumed opens a session when none is open; paused and detached close the open one.
    void handleLifecycle(AppLifecycleState state);

    AnalyticsService& service() { return *m_service; }

signals:
    // Never emitted: the controller has no state of its own to announce.
    void changed();

private:
    void observeApplication();
    void pushUserContext();

    std::unique_ptr<AnalyticsUserSource> m_user;
    std::unique_ptr<AnalyticsService> m_service;
};
