#pragma once
// The Settings tab: the settings cards under a header, one column below 980 px and two above, and
// what the cards ask for: the theme, audio playback, the account page, the cloud-generation
// choice, clearing downloaded decks, an owner's undercover mode, the latest changelog entry and a
// check of the backend connection.
//
// Where values live: the theme in the ThemeController, playback in AppSettings, the cloud choice
// and the undercover mode on the user record (AuthController), the backend rules in
// BackendSettingsStore. The AI switches, the default difficulty, the daily goal and auto advance
// are this screen's own and nothing else reads them; they start afresh with the screen.

#include "platform/async.h"
#include "models/account_settings_rules.h"
#include "screens/settings/settings_sections.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AnimationController;
class AppSettings;
class AppState;
class AuthController;
class PageColumn;
class RefreshScheduler;
class SupabaseDeckService;
class ThemeController;
class QHBoxLayout;
class QVBoxLayout;

class SettingsScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kEntranceMs = 1000;
    // Selects one row of the decks table and one of the cards table; throws when either fails.
    using ConnectionCheck = std::function<QCoro::Task<>()>;

    SettingsScreen(AuthController* auth, AppSettings* settings, ThemeController* theme, AppState* appState, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // Replaces the deck service's connection check (tests). Set it before the first event-loop
    // turn: the screen runs its first check then.
    void setConnectionCheck(ConnectionCheck check);
    // Where the changelog is read from (tests); the packaged ":/assets/CHANGELOG.md" otherwise.
    static void setChangelogPath(const QString& path);

    bool isCompact() const { return m_compact; }
    SupabaseStatus connectionStatus() const { return m_status; }
    std::optional<QString> connectionError() const { return m_statusError; }
    double dailyGoal() const { return m_dailyGoal; }
    AnimationController* entrance() const { return m_entrance; }
    // The account page "Manage" opens: made at the first press and pushed again after (none before).
    QWidget* accountPage() const { return m_accountPage; }
    // The cards shown now, top to bottom, left column first.
    QList<QWidget*> visibleCards() const;
    void flushRefresh();

    QCoro::Task<> checkSupabase();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void arrange();
    void openAccountScreen();
    QCoro::Task<> updateBackendPreference(bool value);
    QCoro::Task<> clearDownloadedDecks();
    QCoro::Task<> showChangelog();

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppSettings* m_settings;
    ThemeController* m_theme;
    AppState* m_appState;
    RefreshScheduler* m_refresh;
    AnimationController* m_entrance;
    QWidget* m_backdrop;
    PageColumn* m_column;
    // Made for the first connection check; the check uses it unless a test replaced the check.
    std::unique_ptr<SupabaseDeckService> m_deckService;
    ConnectionCheck m_check;
    bool m_firstPass = true;
    bool m_compact = false;
    std::optional<settings_rules::Layout> m_arranged;

    QWidget* m_columns;
    QWidget* m_leftColumn;
    QWidget* m_rightColumn;
    AppearanceSection* m_appearance;
    AiSection* m_ai;
    VoiceSection* m_voice;
    StudySection* m_study;
    AccountSection* m_account;
    CloudBackendSection* m_cloud;
    StorageSection* m_storage;
    OwnerModeSection* m_ownerMode;
    UpdatesSection* m_updates;
    AdminSection* m_admin;
    // Kept under the navigator between its shows; it follows the account and the theme in place.
    QPointer<QWidget> m_accountPage;

    // The screen's own values.
    bool m_textOn = true;
    bool m_imagesOn = true;
    bool m_voiceOn = true;
    bool m_autoAdvance = false;
    QString m_difficulty = QStringLiteral("Intermediate");
    double m_dailyGoal = 18;

    SupabaseStatus m_status = SupabaseStatus::notConfigured;
    std::optional<QString> m_statusError;
};
