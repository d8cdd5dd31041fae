// tivorn-seed DATA_DIR PUBLIC_URL DEMO_EMAIL OWNER_EMAIL
//
// Draws the demo catalogue's media into the backend's data folder (as the storage service keeps
// objects) and prints, on standard output, the SQL of the rows that describe them: decks and cards
// with their image and audio paths, masters, previews, category covers of every level of the
// category tree, presets, the two accounts' ratings, a report and a shared deck. Applying the SQL
// again changes nothing: ids and object names are fixed and every insert merges.

#include "demo_catalogue.h"
#include "demo_media.h"

#include "models/deck_preset.h"
#include "platform/json.h"
#include "services/api_config.h"
#include "services/category_cover_service.h"
#include "storage_module.h"
#include "utils/category_path.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QTextStream>
#include <QUuid>

#include <cstdio>

namespace {

// Quotes are doubled, so "l'eau" becomes 'l''eau'. Backslashes pass unchanged, which suits
// PostgreSQL's standard strings and keeps the escapes inside the JSON values whole. Text put into
// a statement from a variable goes through here.
QString sql(const QString& text) { return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\''); }
// For nullable columns: an empty text becomes the keyword null, not an empty string.
QString sqlOrNull(const QString& text) { return text.isEmpty() ? QStringLiteral("null") : sql(text); }
// A subquery rather than an id, because the tool has no database connection: the account is looked
// up when the SQL is applied. It gives null when no account has that email.
QString userId(const QString& email) { return QStringLiteral("(select id::text from auth.users where email = %1)").arg(sql(email)); }

// Keeps only letters, digits, '_' and '-', so the result can stand as one segment of an object
// name. Ids that differ only in dropped characters would come out the same, and one with nothing
// left becomes "card".
QString safeCardId(const QString& id) {
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_-]"));
    QString s = id;
    s.remove(unsafe);
    return s.isEmpty() ? QStringLiteral("card") : s;
}

// Keeps the two halves of a stored object together: the file goes to disk at once, the row only
// into the SQL stream. It holds the stream by reference, so the stream must outlive it.
class Seeder {
public:
    Seeder(QString dataDir, QString publicUrl, QTextStream& out) : m_dataDir(std::move(dataDir)), m_publicUrl(std::move(publicUrl)), m_out(out) {}

    // Writes the object's bytes where the storage service looks for them and its metadata row.
    bool store(const QString& bucket, const QString& name, const QByteArray& bytes, const QString& mimeType) {
        // The id is a version 5 UUID, a hash of this namespace and "bucket/name", so each run
        // finds the same id and replaces the same file. Another namespace would give every object
        // a new id and leave the earlier files behind.
        static const QUuid space(QStringLiteral("{6f1d3c1e-8d2a-4a57-9a53-3c1f0b7e2a10}"));
        const QString id = QUuid::createUuidV5(space, bucket + QLatin1Char('/') + name).toString(QUuid::WithoutBraces);
        // The id is passed without a version, so the file is named "<id>" alone. An empty path
        // means the name was not accepted.
        const QString path = StorageModule::objectFile(m_dataDir, id);
        if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) return false;
        // QSaveFile writes to a temporary file and renames it in commit(), so a failure part-way
        // leaves an earlier picture or sound whole.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) return false;
        Json metadata = Json::object();
        // The quotes belong to the value: the tag is the MD5 of the bytes in hex between double
        // quotes.
        metadata["eTag"] = ('"' + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '"').toStdString();
        metadata["size"] = bytes.size();
        metadata["mimetype"] = mimeType;
        metadata["cacheControl"] = "3600";
        metadata["contentLength"] = bytes.size();
        metadata["httpStatusCode"] = 200;
        // Printed only after the file is in place, so the SQL never names an object whose write
        // failed. On conflict the row takes the fixed id, and its version is cleared because the
        // bytes are in "<id>"; a version left by a later upload would point the row at another
        // file.
        m_out << "insert into storage.objects (id, bucket_id, name, metadata) values (" << sql(id) << ", " << sql(bucket) << ", "
              << sql(name) << ", " << sql(json::dumpText(metadata)) << "::jsonb)\n"
              << "    on conflict (bucket_id, name) do update set id = excluded.id, version = null, metadata = excluded.metadata, updated_at = now();\n";
        return true;
    }

    // Nothing is percent-encoded, so bucket and name must already be fit for a URL. The base
    // address is expected without a trailing slash, since the added path starts with one.
    QString publicUrl(const QString& bucket, const QString& name) const {
        return m_publicUrl + QStringLiteral("/storage/v1/object/public/") + bucket + QLatin1Char('/') + name;
    }

private:
    QString m_dataDir;
    QString m_publicUrl;
    QTextStream& m_out;
};

// Two presets that differ in how they choose pictures: the verbs offer named styles, the science
// terms carry a single image template. The names in braces are written out as they stand; nothing
// here fills them in.
QList<DeckPreset> demoPresets() {
    DeckPreset verbs;
    verbs.id = QStringLiteral("verbs-bilingual");
    verbs.title = QStringLiteral("Verbs (Bilingual)");
    verbs.description = QStringLiteral("Everyday verbs in the target language with their translation.");
    verbs.focusTemplate = QStringLiteral("Everyday verbs only, the infinitive in {top_language} and the translation in {bottom_language}.");
    verbs.formatRulesTemplate = QStringLiteral("Question must be only the infinitive in {top_language}.\n"
                                               "Answer must be only the translation in {bottom_language}, starting with \"to\".\n"
                                               "Audio text must exactly match the question.\n");
    verbs.styles = {DeckPresetStyle{QStringLiteral("verbs-action"), QStringLiteral("Action Poses"),
                                    QStringLiteral("A figure caught in the middle of the action."),
                                    QStringLiteral("Simple figure mid-action illustrating {topic}, bold outlines, flat colours, no text.")},
                    DeckPresetStyle{QStringLiteral("verbs-pictogram"), QStringLiteral("Pictograms"),
                                    QStringLiteral("Clear signage-style pictograms."),
                                    QStringLiteral("Single-colour pictogram in the style of public signage, no text.")}};
    // Has to be the id of one of the styles listed above.
    verbs.defaultStyleId = QStringLiteral("verbs-action");
    // Goes with the templates above, which name a top and a bottom language; the science preset
    // names a single {language}.
    verbs.usesLanguagePair = true;
    verbs.hideFocusField = true;
    verbs.hideImageStyleField = true;
    verbs.settings.generateImages = true;
    verbs.settings.generateAudio = true;
    verbs.settings.cardCount = 6;

    DeckPreset science;
    science.id = QStringLiteral("science-terms");
    science.title = QStringLiteral("Science Terms");
    science.description = QStringLiteral("A term on the front and a one-sentence definition on the back.");
    science.focusTemplate = QStringLiteral("Key terms of {topic}, each with a one-sentence definition in {language}.");
    science.formatRulesTemplate = QStringLiteral("Question must be only the term.\nAnswer must be one plain sentence.\n");
    science.imageStyleTemplate = QStringLiteral("Clean textbook diagram about {topic}, flat colours, no labels.");
    science.hideImageStyleField = true;
    science.settings.generateImages = true;
    science.settings.generateAudio = false;
    science.settings.cardCount = 8;
    return {verbs, science};
}

}  // namespace

// Media files are written while the SQL is being printed, and a failed write does not stop the
// run. The caller must therefore check the exit code before applying the output: 0 is success, 1
// means some media could not be written, 2 means wrong arguments. The SQL opens no transaction of
// its own.
int main(int argc, char** argv) {
    // Pictures are drawn off screen; no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before the font is loaded and anything is lettered, and after the platform
    // variable is set, which it reads when constructed.
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Five with the program's own name, so four real arguments.
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: tivorn-seed DATA_DIR PUBLIC_URL DEMO_EMAIL OWNER_EMAIL\n");
        return 2;
    }
    const QString dataDir = args[1];
    const QString demo = args[3];
    const QString owner = args[4];
    // The font's path is a string literal fixed at build time. Going on without it is allowed, but
    // pictures then depend on the machine's fonts. Messages go to standard error because standard
    // output carries the SQL.
    if (!seed::loadFont(QStringLiteral(TIVORN_SEED_FONT))) std::fprintf(stderr, "tivorn-seed: lettering with a system font\n");

    QTextStream out(stdout);
    Seeder seeder(dataDir, args[2], out);
    // The SQL adds objects to these two buckets but does not create them.
    const QString images = ApiConfig::supabaseImagesBucket();
    const QString audio = ApiConfig::supabaseAudioBucket();
    // Gathered with &=, which does not short-circuit: after one failure the remaining files are
    // still tried, and the failure is reported at the end.
    bool ok = true;

    // Masters first: decks point at them.
    for (const auto& m : seed::demoMasters()) {
        // The count starts at 0 and is left out of the conflict update, so a second run does not
        // reset it; the real number is set once the decks are in.
        out << "insert into public.deck_masters (id, topic, skill, category, domain, card_count) values (" << sql(m.id) << ", "
            << sql(m.topic) << ", " << sql(m.skill) << ", " << sql(m.category) << ", " << sql(m.domain) << ", 0)\n"
            << "    on conflict (id) do update set topic = excluded.topic, skill = excluded.skill, category = excluded.category, "
               "domain = excluded.domain;\n";
    }

    // Both sets outlive the deck loop because covers and master cards are shared between decks;
    // each is stored and inserted only the first time it comes up.
    QSet<QString> coverKeys;
    QSet<QString> masterCards;
    for (const auto& deck : seed::demoDecks()) {
        // The normalised form is used for the deck's row as well as for the covers below, so the
        // two agree.
        const QString category = CategoryPath::normalize(deck.category);
        // The deck comes before its cards, preview, ratings and share, whose rows refer to it by
        // id. The card count is taken from the list itself, and every demo deck belongs to the
        // owner account.
        out << "insert into public.decks (id, topic, difficulty, category, language, answer_language, card_count, visibility, "
               "owner_id, master_id, image_style) values ("
            << sql(deck.id) << ", " << sql(deck.topic) << ", " << sql(deck.difficulty) << ", " << sql(category) << ", "
            << sql(deck.language) << ", " << sql(deck.answerLanguage) << ", " << deck.cards.size() << ", " << sql(deck.visibility)
            << ", " << userId(owner) << ", " << sqlOrNull(deck.masterId) << ", 'flat illustration')\n"
            << "    on conflict (id) do update set topic = excluded.topic, difficulty = excluded.difficulty, category = excluded.category, "
               "language = excluded.language, answer_language = excluded.answer_language, card_count = excluded.card_count, "
               "visibility = excluded.visibility, owner_id = excluded.owner_id, master_id = excluded.master_id, "
               "image_style = excluded.image_style;\n";

        // Kept in card order, since the preview shows the first four.
        QList<QImage> pictures;
        for (int i = 0; i < deck.cards.size(); ++i) {
            const auto& card = deck.cards[i];
            // The picture and the sound of a card share this stem: "decks/demo-es-food/card_pan"
            // gets ".png" and ".wav". For a deck with a master the picture's path is replaced
            // below and only the sound uses it.
            const QString base = QStringLiteral("decks/%1/card_%2").arg(deck.id, safeCardId(card.id));
            QString imagePath = base + QStringLiteral(".png");
            QString masterCardId;
            QImage picture;
            if (deck.masterId.isEmpty()) {
                picture = seed::cardImage(card.answer, deck.id);
                ok &= seeder.store(images, imagePath, seed::png(picture), QStringLiteral("image/png"));
            } else {
                // Cards of a master's decks share the master card's picture, whatever the language.
                const QString cardKey = safeCardId(card.answer.toLower().replace(QLatin1Char(' '), QLatin1Char('-')));
                masterCardId = deck.masterId + QLatin1Char('-') + cardKey;
                imagePath = QStringLiteral("masters/%1/%2.png").arg(deck.masterId, cardKey);
                // Drawn for each deck even when the file is already stored, because the preview
                // needs the image. Passing the master's id in place of the deck's makes it the
                // same picture each time.
                picture = seed::cardImage(card.answer, deck.masterId);
                if (!masterCards.contains(masterCardId)) {
                    masterCards.insert(masterCardId);
                    ok &= seeder.store(images, imagePath, seed::png(picture), QStringLiteral("image/png"));
                    // Comes before the first card row that names it in master_card_id.
                    out << "insert into public.deck_card_masters (id, master_id, card_key, prompt, image_path) values ("
                        << sql(masterCardId) << ", " << sql(deck.masterId) << ", " << sql(card.answer) << ", "
                        << sql(QStringLiteral("A simple picture of %1").arg(card.answer)) << ", " << sql(imagePath) << ")\n"
                        << "    on conflict (id) do update set image_path = excluded.image_path;\n";
                }
            }
            pictures.append(picture);
            QString audioPath;
            // Sound is stored per deck even where the picture is shared, as the spoken word
            // differs by language. Without audio text the path stays empty and is written as null.
            if (!card.audioText.isEmpty()) {
                audioPath = base + QStringLiteral(".wav");
                ok &= seeder.store(audio, audioPath, seed::speechLikeWav(card.audioText), QStringLiteral("audio/wav"));
            }
            // The row is keyed by deck and card id, with the position as an ordinary column
            // counted from 0, so reordering the list updates rows in place. A card taken out of
            // the catalogue keeps its row, since nothing here deletes.
            out << "insert into public.deck_cards (deck_id, card_id, card_index, question, answer, audio_text, image_prompt, "
                   "image_path, audio_path, master_card_id) values ("
                << sql(deck.id) << ", " << sql(card.id) << ", " << i << ", " << sql(card.question) << ", " << sql(card.answer) << ", "
                << sqlOrNull(card.audioText) << ", " << sql(QStringLiteral("A simple picture of %1").arg(card.answer)) << ", "
                << sql(imagePath) << ", " << sqlOrNull(audioPath) << ", " << sqlOrNull(masterCardId) << ")\n"
                << "    on conflict (deck_id, card_id) do update set card_index = excluded.card_index, question = excluded.question, "
                   "answer = excluded.answer, audio_text = excluded.audio_text, image_prompt = excluded.image_prompt, "
                   "image_path = excluded.image_path, audio_path = excluded.audio_path, master_card_id = excluded.master_card_id;\n";
        }

        // Drawn after the card loop, when all pictures of the deck are at hand.
        const QString previewPath = QStringLiteral("previews/%1.png").arg(deck.id);
        ok &= seeder.store(images, previewPath, seed::png(seed::previewImage(pictures)), QStringLiteral("image/png"));
        out << "insert into public.deck_previews (deck_id, image_path) values (" << sql(deck.id) << ", " << sql(previewPath) << ")\n"
            << "    on conflict (deck_id) do update set image_path = excluded.image_path;\n";

        // A cover for every level of the tree (decks of one skill in several languages share one).
        const QStringList segments = CategoryPath::parse(category);
        // Each pass takes one more segment: "Languages > French > Verbs" would give covers for
        // "Languages", "Languages > French" and the full path.
        for (int depth = 1; depth <= segments.size(); ++depth) {
            const QString path = CategoryPath::join(segments.mid(0, depth));
            const QString key = CategoryCoverService::coverKey(path);
            // Different paths may lead to one key. The first to reach it supplies the path and the
            // display name, and later ones are skipped.
            if (CategoryCoverService::isIgnoredKey(key) || coverKeys.contains(key)) continue;
            coverKeys.insert(key);
            const QString displayName = segments[depth - 1];
            const QString imagePath = CategoryCoverService::coverImagePath(key);
            ok &= seeder.store(images, imagePath, seed::png(seed::coverImage(displayName, key)), QStringLiteral("image/png"));
            // A row that already exists only gets its picture replaced; its name, path and prompt
            // stay as they are.
            out << "insert into public.category_covers (category_key, category_path, display_name, image_path, image_url, prompt) values ("
                << sql(key) << ", " << sql(path) << ", " << sql(displayName) << ", " << sql(imagePath) << ", "
                << sql(seeder.publicUrl(images, imagePath)) << ", 'Drawn for the demo catalogue')\n"
                << "    on conflict (category_key) do update set image_path = excluded.image_path, image_url = excluded.image_url;\n";
        }
    }
    // Has to follow the decks, as it reads their rows. A master counts as many cards as its
    // largest deck: 6 for greetings (6 Spanish, 4 French) and 5 for food (5 French, 4 Spanish), or
    // 0 if no deck names it.
    out << "update public.deck_masters m set image_style = 'flat illustration', card_count = (select coalesce(max(d.card_count), 0) from public.decks d "
           "where d.master_id = m.id) where m.id in ('master-greetings', 'master-food');\n";

    // The whole preset is stored as JSON in `definition`, with the id, title and description also
    // in columns. Applying the SQL again makes a preset active even if it was switched off
    // meanwhile.
    for (const DeckPreset& preset : demoPresets()) {
        out << "insert into public.deck_presets (id, title, description, definition, is_active) values (" << sql(preset.id) << ", "
            << sql(preset.title) << ", " << sql(preset.description) << ", " << sql(json::dumpText(preset.toJson())) << "::jsonb, true)\n"
            << "    on conflict (id) do update set title = excluded.title, description = excluded.description, "
               "definition = excluded.definition, is_active = true;\n";
    }

    // `byOwner` picks which of the two accounts rates. A deck and account may appear once: a
    // second entry would overwrite the first. The deck names must be ids from the catalogue.
    const struct {
        const char* deck;
        bool byOwner;
        int rating;
    } ratings[] = {{"demo-es-greetings", false, 5}, {"demo-es-greetings", true, 4}, {"demo-fr-food", false, 4},
                   {"demo-study-planets", true, 5}, {"demo-study-planets", false, 3}, {"demo-de-verbs", true, 2}};
    for (const auto& r : ratings) {
        out << "insert into public.deck_ratings (deck_id, user_id, rating) values (" << sql(QString::fromUtf8(r.deck)) << ", "
            << userId(r.byOwner ? owner : demo) << ", " << r.rating << ")\n"
            << "    on conflict (deck_id, user_id) do update set rating = excluded.rating;\n";
    }
    // This insert has no fixed id to conflict on, so the deck and the reason decide whether the
    // report is already there. Changing the reason in only one of the two places would add another
    // report on every run.
    out << "insert into public.deck_reports (deck_id, reporter_id, reason, details) select 'demo-de-verbs', " << userId(demo)
        << ", 'Wrong image', 'The picture for \"schlafen\" shows the word for eating.'\n"
        << "    where not exists (select 1 from public.deck_reports where deck_id = 'demo-de-verbs' and reason = 'Wrong image');\n";
    // A share already present is left untouched. The deck is the one private deck of the
    // catalogue, owned by the account that shares it.
    out << "insert into public.deck_shares (deck_id, user_id, shared_by) values ('demo-it-colours', " << userId(demo) << ", "
        << userId(owner) << ")\n    on conflict (deck_id, user_id) do nothing;\n";
    // Pushes out what the stream still buffers before the exit code is settled, so the SQL is
    // complete even when media failed.
    out.flush();
    if (!ok) {
        std::fprintf(stderr, "tivorn-seed: could not write the media into %s\n", qPrintable(dataDir));
        return 1;
    }
    return 0;
}
