/*
 * Holds the demo decks and masters as fixed tables in code and hands them out by reference. Small
 * helpers turn UTF-8 literals into the card and deck structs, one for cards that are spoken and
 * one for silent cards. The two tables are tied together by text ids: a deck's master id has to
 * match a master's id, and nothing here checks it. The seed tool builds row keys and object names
 * from the ids, so a changed id makes a new row beside the old one instead of renaming it.
 */
#include "demo_catalogue.h"

namespace seed {

namespace {

// The question doubles as the audio text, so the card gets a sound file of the foreign word:
// word("pan", "el pan", "bread") is spoken as "el pan". The accents in the literals are UTF-8,
// hence fromUtf8.
DemoCard word(const char* id, const char* question, const char* answer) {
    return DemoCard{QString::fromUtf8(id), QString::fromUtf8(question), QString::fromUtf8(answer), QString::fromUtf8(question)};
}

// The empty audio text makes the seed tool skip the sound file and write null for the card's
// audio_text and audio_path.
DemoCard fact(const char* id, const char* question, const char* answer) {
    return DemoCard{QString::fromUtf8(id), QString::fromUtf8(question), QString::fromUtf8(answer), QString()};
}

// An empty `master` means none, and the cards then get pictures of their own. The first eight
// arguments are all plain strings in the order of DemoDeck's fields, so two swapped ones still
// compile.
DemoDeck deck(const char* id, const char* topic, const char* category, const char* language, const char* answerLanguage,
              const char* difficulty, const char* visibility, const char* master, QList<DemoCard> cards) {
    return DemoDeck{QString::fromUtf8(id), QString::fromUtf8(topic), QString::fromUtf8(category), QString::fromUtf8(language),
                    QString::fromUtf8(answerLanguage), QString::fromUtf8(difficulty), QString::fromUtf8(visibility),
                    QString::fromUtf8(master), std::move(cards)};
}

}  // namespace

// A card id has to be unique only within its deck, as rows and object names combine it with the
// deck's id. In a deck with a master the answer counts too: "hello" in both greetings decks leads
// to one shared picture, while another wording would make a second. The seed tool's ratings,
// report and share name some of these deck ids directly, so both places must change together.
const QList<DemoDeck>& demoDecks() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<DemoDeck> decks{
        deck("demo-es-greetings", "Spanish greetings", "Languages > Spanish > Vocabulary > Greetings", "Spanish", "English",
             "beginner", "public", "master-greetings",
             {word("hola", "hola", "hello"), word("adios", "adiós", "goodbye"), word("buenos-dias", "buenos días", "good morning"),
              word("buenas-noches", "buenas noches", "good night"), word("gracias", "gracias", "thank you"),
              word("por-favor", "por favor", "please")}),
        deck("demo-fr-greetings", "French greetings", "Languages > French > Vocabulary > Greetings", "French", "English",
             "beginner", "public", "master-greetings",
             {word("bonjour", "bonjour", "hello"), word("au-revoir", "au revoir", "goodbye"), word("bonsoir", "bonsoir", "good evening"),
              word("merci", "merci", "thank you")}),
        deck("demo-fr-food", "French food words", "Languages > French > Vocabulary > Food", "French", "English", "beginner",
             "public", "master-food",
             {word("pain", "le pain", "bread"), word("fromage", "le fromage", "cheese"), word("pomme", "la pomme", "apple"),
              word("eau", "l'eau", "water"), word("poisson", "le poisson", "fish")}),
        deck("demo-es-food", "Spanish food words", "Languages > Spanish > Vocabulary > Food", "Spanish", "English", "beginner",
             "public", "master-food",
             {word("pan", "el pan", "bread"), word("queso", "el queso", "cheese"), word("manzana", "la manzana", "apple"),
              word("agua", "el agua", "water")}),
        deck("demo-de-verbs", "German everyday verbs", "Languages > German > Verbs > Everyday", "German", "English",
             "intermediate", "public", "",
             {word("gehen", "gehen", "to go"), word("essen", "essen", "to eat"), word("schlafen", "schlafen", "to sleep"),
              word("lesen", "lesen", "to read"), word("sprechen", "sprechen", "to speak")}),
        deck("demo-study-planets", "Planets of the solar system", "Study > Science > Astronomy > Planets", "English", "English",
             "beginner", "public", "",
             {fact("mercury", "Which planet is closest to the Sun?", "Mercury"), fact("largest", "Which is the largest planet?", "Jupiter"),
              fact("rings", "Which planet is best known for its rings?", "Saturn"),
              fact("red", "Which planet is called the red planet?", "Mars"), fact("count", "How many planets orbit the Sun?", "Eight")}),
        deck("demo-study-capitals", "European capitals", "Study > Geography > Europe > Capitals", "English", "English", "beginner",
             "public", "",
             {fact("france", "France", "Paris"), fact("spain", "Spain", "Madrid"), fact("italy", "Italy", "Rome"),
              fact("portugal", "Portugal", "Lisbon"), fact("austria", "Austria", "Vienna"), fact("poland", "Poland", "Warsaw")}),
        deck("demo-study-times", "Times tables", "Study > Math > Arithmetic > Multiplication", "English", "English", "beginner",
             "public", "",
             {fact("3x4", "3 × 4", "12"), fact("6x7", "6 × 7", "42"), fact("8x8", "8 × 8", "64"), fact("9x6", "9 × 6", "54")}),
        // The owner's own draft, shared with the learner: it shows under "Shared with me".
        deck("demo-it-colours", "Italian colours (draft)", "Languages > Italian > Vocabulary > Colours", "Italian", "English",
             "beginner", "private", "",
             {word("rosso", "rosso", "red"), word("verde", "verde", "green"), word("blu", "blu", "blue"), word("giallo", "giallo", "yellow")}),
    };
    return decks;
}

// The seed tool inserts a new master with a card count of 0 and corrects it in a closing update
// that lists these two ids by hand. A master added here needs its id there too.
const QList<DemoMaster>& demoMasters() {
    static const QList<DemoMaster> masters{
        DemoMaster{QStringLiteral("master-greetings"), QStringLiteral("Greetings"), QStringLiteral("Vocabulary"),
                   QStringLiteral("Languages > Vocabulary > Greetings"), QStringLiteral("Greetings")},
        DemoMaster{QStringLiteral("master-food"), QStringLiteral("Food"), QStringLiteral("Vocabulary"),
                   QStringLiteral("Languages > Vocabulary > Food"), QStringLiteral("Food")},
    };
    return masters;
}

}  // namespace seed
