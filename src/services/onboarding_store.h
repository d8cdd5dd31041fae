#pragma once
// Whether the learner has seen the demo: "onboarding_state.json", only ever read.

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class OnboardingStore {
public:
    static inline const QString kFileName = QStringLiteral("onboarding_state.json");

    // An empty path stands for kFileName in the application-support directory.
    explicit OnboardingStore(QString filePath = {});

    // True only when the file's object holds "demo_seen": true; the first answer is kept for the
    // object's life. Anything unreadable answers false.
    QCoro::Task<bool> hasSeenDemo();

    // The file it reads (the given path, else kFileName in the application-support directory; the
    // bare name when that directory cannot be found).
    QString filePath() const;

private:
    bool readAnswer();

    QString m_path;
    std::optional<bool> m_answer;
};
