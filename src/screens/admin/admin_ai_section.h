#pragma once
// The "Admin AI" card of the console's Overview tab: the planner and its plan executor, wired to
// the console's catalogue, topic plan, backend switch and run queue.

#include "screens/admin/admin_ai_planner.h"
#include "screens/admin/admin_console_section.h"

class AdminAiExecutor;
class AdminAiPanel;

class AdminAiSection final : public AdminConsoleSection {
    Q_OBJECT
public:
    AdminAiSection(AdminContext& context, QWidget* parent = nullptr);
    ~AdminAiSection() override;

    AdminAiState& state() { return m_state; }
    AdminAiPlanner& planner() const { return *m_planner; }
    AdminAiExecutor& executor() const { return *m_executor; }
    AdminAiPanel& panel() const { return *m_panel; }

private:
    AdminAiState m_state;
    AdminAiPlanner* m_planner;
    AdminAiExecutor* m_executor;
    AdminAiPanel* m_panel;
};
