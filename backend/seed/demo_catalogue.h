#pragma once
// The demo catalogue a local backend starts with: a category tree four levels deep, decks with
// cards (every card with an image and every language card with audio), two masters shared by
// decks of different languages, presets, ratings, a report and a deck shared with the learner.

#include <QList>
#include <QString>

namespace seed {

struct DemoCard {
    QString id;
    QString question;
    QString answer;
    QString audioText;  // empty: the card has no audio
};

struct DemoDeck {
    QString id;
    QString topic;
    QString category;
    QString language;
    QString answerLanguage;
    QString difficulty;
    QString visibility;
    QString masterId;  // empty: none
    QList<DemoCard> cards;
};

struct DemoMaster {
    QString id;
    QString topic;
    QString skill;
    QString category;
    QString domain;
};

const QList<DemoDeck>& demoDecks();
const QList<DemoMaster>& demoMasters();

}  // namespace seed
