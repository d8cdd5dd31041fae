#pragma once
// The console's run machinery, one per console: the live services the runs and the planner call,
// the run-progress queue and the catalogue run. Any section reaches it through the context (the
// planner's executor, the topic advisor and the category suggestions add to the same queue).

#include "screens/admin/admin_run_services.h"
#include "screens/admin/catalog_generation_run.h"
#include "screens/admin/run_progress_queue.h"

#include <QObject>

#include <memory>

class AdminContext;

class AdminRuns final : public QObject {
    Q_OBJECT
public:
    // Made on first use as a child of the context.
    static AdminRuns& of(AdminContext& context);
    ~AdminRuns() override;

    AdminRunServices& services() const { return *m_services; }
    RunProgressQueue& queue() const { return *m_queue; }
    CatalogGenerationRun& catalogRun() const { return *m_catalogRun; }

    // What a run resolves task settings from: the console's defaults, its preset selection and
    // the texts that have no field (languages "English", the others empty).
    static AdminGenerationDefaults defaultsOf(AdminContext& context);

private:
    explicit AdminRuns(AdminContext& context);

    std::unique_ptr<AdminRunServices> m_services;
    RunProgressQueue* m_queue;
    CatalogGenerationRun* m_catalogRun;
};
