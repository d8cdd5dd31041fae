#pragma once
// The floating progress of running generations: the card for one task (headline, percentage,
// step line, bar, and a Cancel button for backend tasks) and the row of chips that switches
// between tasks. Both only show what they are given; the shell decides and acts.

#include "models/generation_progress.h"
#include "models/generation_task_snapshot.h"

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class BusySpinner;
class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QVariantAnimation;
class SurfaceShadow;
class ToneLabel;

// overallProgress × 100 rounded half away from zero, and "%".
QString progressPercentText(double overallProgress);
// The message, and " • " with the topic when there is one.
QString progressHeadline(const GenerationProgress& progress, const std::optional<QString>& topic);
// The step label, and " • " with the card label when there is one.
QString progressDetail(const GenerationProgress& progress);

class GenerationSliver final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRadius = 16;

    explicit GenerationSliver(QWidget* parent = nullptr);

    // `onCancel` is given for backend tasks only; without it there is no Cancel button.
    void setTask(const GenerationProgress& progress, const std::optional<QString>& topic, bool isRemote,
                 std::function<void()> onCancel, bool cancelling);

    QString headline() const;
    QString percentText() const;
    QString detailText() const;
    double barValue() const { return m_value; }
    bool isRemote() const { return m_remote; }
    bool isCancelling() const { return m_cancelling; }
    QPushButton* cancelButton() const { return m_cancel; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_icon;
    ToneLabel* m_headline;
    QPushButton* m_cancel;
    BusySpinner* m_spinner;
    ToneLabel* m_percent;
    ToneLabel* m_detail;
    QWidget* m_bar;
    QVariantAnimation* m_elevation;
    SurfaceShadow* m_shadow;
    std::function<void()> m_onCancel;
    double m_value = 0;
    bool m_remote = false;
    bool m_cancelling = false;
    double m_shadowStrength = 1.0;
};

// One chip of the task row.
class GenerationChip final : public QAbstractButton {
    Q_OBJECT

public:
    explicit GenerationChip(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class GenerationTabs final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 44;

    explicit GenerationTabs(QWidget* parent = nullptr);

    void setTasks(const QList<GenerationTaskSnapshot>& tasks, const QString& selectedId,
                  std::function<void(const QString&)> onSelected);

    // The chips in task order.
    QList<GenerationChip*> chips() const { return m_chips; }
    // A chip's label: the topic, or "Generation" when it has none.
    static QString chipLabel(const GenerationTaskSnapshot& task);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QScrollArea* m_scroll;
    QWidget* m_row;
    QHBoxLayout* m_rowLayout;
    QList<GenerationChip*> m_chips;
    QStringList m_ids;
    QString m_selected;
    std::function<void(const QString&)> m_onSelected;
};
