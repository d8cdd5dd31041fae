#pragma once
// The theme mode the application shows. Kept in memory only: every start is light.

#include <QObject>
#include <QString>

#include <optional>

enum class ThemeMode { light, dark, system };

QString toString(ThemeMode mode);
std::optional<ThemeMode> themeModeFromString(const QString& text);

class ThemeController final : public QObject {
    Q_OBJECT

public:
    explicit ThemeController(QObject* parent = nullptr) : QObject(parent) {}

    // The process-wide controller, created on first use.
    static ThemeController& instance();

    ThemeMode mode() const { return m_mode; }
    // Notifies only when the mode changes.
    void setMode(ThemeMode mode);

    // Whether the mode shows the dark theme; the system mode follows the platform's preference.
    bool isDark(bool systemPrefersDark) const;

    // The theme change fades over this many milliseconds, also with reduced motion.
    static constexpr int kChangeDurationMs = 200;

Q_SIGNALS:
    void changed();

private:
    ThemeMode m_mode = ThemeMode::light;
};
