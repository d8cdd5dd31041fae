#pragma once
// The "Admin AI" section's content: the task field, the backend switch, "Draft command" and
// "Clear", the planning bar, the error line and the plan card with its chips, mismatch rows,
// progress and approve button.

#include "screens/admin/admin_ai_planner.h"

#include <QWidget>

#include <functional>

namespace admin_widgets {
class ErrorLine;
}
class AdminAiExecutor;
class BusyButton;
class FlowLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;
class Card;

class AdminAiPanel final : public QWidget {
    Q_OBJECT
public:
    struct Console {
        std::function<bool()> useBackend;
        std::function<void(bool)> setUseBackend;
        std::function<bool()> backendConfigured;
    };

    AdminAiPanel(AdminAiState& state, AdminAiPlanner& planner, AdminAiExecutor& executor, Console console,
                 QWidget* parent = nullptr);
    ~AdminAiPanel() override;

    // Brings every control in line with the state; cheap, called after each change.
    void refresh();

    QPlainTextEdit* taskField() const { return m_task; }
    BusyButton* draftButton() const { return m_draft; }
    QPushButton* clearButton() const { return m_clear; }
    QPushButton* approveButton() const { return m_approve; }
    ToggleSwitch* backendSwitch() const { return m_backend; }
    QStringList chipTexts() const;

private:
    void rebuildPlanCard();
    QWidget* mismatchRow(const AdminAiAuditMismatch& mismatch);

    AdminAiState& m_state;
    AdminAiPlanner& m_planner;
    AdminAiExecutor& m_executor;
    Console m_console;
    LifetimeToken m_lifetime;

    QPlainTextEdit* m_task;
    ToggleSwitch* m_backend;
    BusyButton* m_draft;
    QPushButton* m_clear;
    QProgressBar* m_planning;
    admin_widgets::ErrorLine* m_error;
    Card* m_planCard;
    ToneLabel* m_summary;
    ToneLabel* m_approval;
    QWidget* m_chips;
    FlowLayout* m_chipLayout;
    QWidget* m_mismatches;
    QVBoxLayout* m_mismatchLayout;
    ToneLabel* m_sample;
    QProgressBar* m_runBar;
    ToneLabel* m_runLine;
    QPushButton* m_approve;
    QString m_shownPlanKey;
};
