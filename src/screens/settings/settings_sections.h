#pragma once
// The cards of the settings tab. They hold no state of their own: the screen hands them values
// (set*) and listens to their signals; only the Account card reads the AuthController itself.

#include "theme/app_theme.h"
#include "widgets/section_card.h"
#include "widgets/stop_slider.h"

#include <QPointer>
#include <QSlider>
#include <QString>

#include <functional>
#include <optional>

class AuthController;
class IconRow;
class QComboBox;
class QPushButton;
class SegmentedButton;
class ToggleSwitch;
class ToneLabel;
enum class ThemeMode;

// A fully rounded pill: the role (canvas, line border) or a connection status (its colour at 15%,
// an optional spinner, the label in the colour).
class Pill final : public QWidget {
    Q_OBJECT

public:
    enum class Look { Role, Status };
    explicit Pill(Look look, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const { return m_label; }
    using Slot = QColor AppPalette::*;
    // The palette slot of a status pill's colour (read at each paint, so it follows the theme).
    void setColor(Slot slot);
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    Look m_look;
    QString m_label;
    Slot m_slot = &AppPalette::ink;
    bool m_busy = false;
    double m_turn = 0;
    class QVariantAnimation* m_spin;
};

class AppearanceSection final : public SectionCard {
    Q_OBJECT
public:
    explicit AppearanceSection(QWidget* parent = nullptr);
    void setMode(ThemeMode mode);
    SegmentedButton* selector() const { return m_selector; }
Q_SIGNALS:
    void modeChosen(ThemeMode mode);

private:
    SegmentedButton* m_selector;
};

class AiSection final : public SectionCard {
    Q_OBJECT
public:
    explicit AiSection(QWidget* parent = nullptr);
    void setValues(bool text, bool images, bool voice, const QString& difficulty);
Q_SIGNALS:
    void textChanged(bool on);
    void imagesChanged(bool on);
    void voiceChanged(bool on);
    void difficultyChosen(const QString& difficulty);

private:
    ToggleSwitch* m_text;
    ToggleSwitch* m_images;
    ToggleSwitch* m_voice;
    QComboBox* m_difficulty;
};

class VoiceSection final : public SectionCard {
    Q_OBJECT
public:
    explicit VoiceSection(QWidget* parent = nullptr);
    // English, Spanish, French and fallback voice ids.
    void setVoiceIds(const std::optional<QString>& english, const std::optional<QString>& spanish,
                     const std::optional<QString>& french, const std::optional<QString>& fallback);
    void setPlayback(double speed, bool autoPlay);
    // What a voice row shows for an id: the trimmed id, or "Not set".
    static QString voiceText(const std::optional<QString>& id);
Q_SIGNALS:
    void speedChanged(double speed);
    void autoPlayChanged(bool on);

private:
    ToneLabel* m_ids[4];
    StopSlider* m_speed;
    ToneLabel* m_speedText;
    ToggleSwitch* m_autoPlay;
};

class StudySection final : public SectionCard {
    Q_OBJECT
public:
    explicit StudySection(QWidget* parent = nullptr);
    void setValues(double dailyGoal, bool autoAdvance);
Q_SIGNALS:
    void goalChanged(double goal);
    void autoAdvanceChanged(bool on);

private:
    StopSlider* m_goal;
    ToggleSwitch* m_autoAdvance;
};

class AccountSection final : public SectionCard {
    Q_OBJECT
public:
    explicit AccountSection(AuthController* auth, QWidget* parent = nullptr);
    void refresh();
Q_SIGNALS:
    void manageRequested();

private:
    AuthController* m_auth;
    IconRow* m_user;
    IconRow* m_role;
    Pill* m_rolePill;
    IconRow* m_ownerId;
    QPushButton* m_manage;
};

class CloudBackendSection final : public SectionCard {
    Q_OBJECT
public:
    explicit CloudBackendSection(QWidget* parent = nullptr);
    void setValues(bool value, bool enabled, const QString& message);
Q_SIGNALS:
    void valueChanged(bool on);

private:
    IconRow* m_row;
    ToggleSwitch* m_switch;
};

class StorageSection final : public SectionCard {
    Q_OBJECT
public:
    explicit StorageSection(QWidget* parent = nullptr);
Q_SIGNALS:
    void clearRequested();
};

class OwnerModeSection final : public SectionCard {
    Q_OBJECT
public:
    explicit OwnerModeSection(QWidget* parent = nullptr);
    void setValue(bool undercover);
Q_SIGNALS:
    void valueChanged(bool on);

private:
    ToggleSwitch* m_switch;
};

class UpdatesSection final : public SectionCard {
    Q_OBJECT
public:
    explicit UpdatesSection(QWidget* parent = nullptr);
    void setOwnerRows(bool forceInstall, bool diagnostics);
Q_SIGNALS:
    void changelogRequested();

private:
    IconRow* m_force;
    IconRow* m_diagnostics;
};

// The four states of the backend connection check.
enum class SupabaseStatus { notConfigured, checking, connected, error };

class AdminSection final : public SectionCard {
    Q_OBJECT
public:
    explicit AdminSection(QWidget* parent = nullptr);
    void setStatus(SupabaseStatus status, const std::optional<QString>& error);
Q_SIGNALS:
    void checkRequested();

private:
    IconRow* m_row;
    Pill* m_pill;
    QPushButton* m_check;
};
