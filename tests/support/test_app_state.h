#pragma once
// An AppState over a temporary folder with a test clock and timers, as the widget tests use it:
// its library, review and job files live in `dir`; `jobs` answers the backend job calls (none:
// no backend jobs).

#include "fake_timers.h"
#include "fakes.h"
#include "services/deck_library_store.h"
#include "services/generation_job_source.h"
#include "services/generation_job_store.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "state/app_state.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>

inline std::unique_ptr<AppState> makeTestAppState(const QTemporaryDir& dir, FakeClock& clock, FakeTimers& timers,
                                                  std::unique_ptr<GenerationJobSource> jobs = nullptr) {
    AppState::Parts parts;
    parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
    parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json"))), clock);
    parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("generation_jobs_state.json")));
    parts.jobs = std::move(jobs);
    parts.clock = &clock;
    parts.timers = &timers;
    return std::make_unique<AppState>(std::move(parts));
}

// A one-card deck ("hola" / "hello") for screens that only need a deck to list or open. The card's
// id is `cardIdBase` + "-1" (the topic when none is given).
inline DeckDraft oneCardDeck(const QString& topic, const QString& language = QStringLiteral("English"),
                             std::optional<QString> remoteId = std::nullopt, QString cardIdBase = QString()) {
    DeckDraft d;
    d.topic = topic;
    d.difficulty = QStringLiteral("Beginner");
    d.language = language;
    d.remoteId = std::move(remoteId);
    FlashcardDraft card;
    card.id = (cardIdBase.isEmpty() ? topic : cardIdBase) + QStringLiteral("-1");
    card.question = QStringLiteral("hola");
    card.answer = QStringLiteral("hello");
    d.cards = {card};
    return d;
}
