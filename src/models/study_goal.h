#pragma once
// One study goal of the learner: a language or a subject the home screen fills with decks.

#include <QString>

#include <optional>

enum class StudyGoalType { Language, Subject };

struct StudyGoal {
    QString id{};
    QString userId{};
    QString goalText{};
    StudyGoalType goalType = StudyGoalType::Language;
    std::optional<QString> categoryPath{};
    std::optional<QString> language{};
    std::optional<QString> skill{};
    std::optional<QString> topic{};
    bool isActive = true;

    friend bool operator==(const StudyGoal&, const StudyGoal&) = default;
};
