// The application configuration card: price and number texts, the model options built from the
// pricing tables and their order, the dropdown's own entry for a model the table lacks, the checks
// a save runs (in order, with the ranges and base addresses), and when the form counts as changed.

#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/app_config_section.h"
#include "screens/admin/category_covers_section.h"
#include "screens/admin/topic_coverage_section.h"
#include "wait_task.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "uikit/tone_label.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/snackbar_host.h"
#include "uikit/toggle_switch.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include "test_main.h"

using namespace app_config_form;

using Typed = QList<std::pair<int, QString>>;

namespace {

// Flattens each option to "id | detail", with "-" where there is no detail, so one comparison of
// string lists checks the order, the names and the price texts together.
QStringList describe(const QList<ModelOption>& options) {
    QStringList out;
    for (const auto& o : options) out << o.id + QStringLiteral(" | ") + o.detail.value_or(QStringLiteral("-"));
    return out;
}

// The configuration store of the process, afresh, over the backend's fake server.
void storeOver(AuthTestBackend& backend) {
    // The fake server picks its own base address, so the values are set from the running backend.
    // The key only has to be present for the backend to count as configured.
    ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), backend.server().baseUrl()},
                          {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
    AppConfigStore::resetInstance();
    // The client goes to the instance made after the reset; set before it, it would be lost with
    // the old store. The store keeps a pointer into the backend, so the tests that call this reset
    // the store again while their backend is still alive.
    AppConfigStore::instance().setClient(&backend.client());
}

}  // namespace

// The slots share two pieces of process-wide state, the values in ApiConfig and the AppConfigStore
// instance. Each slot that opens a console sets the values and replaces the store first, since a
// store left from an earlier slot would bring its loaded settings along. A failed check returns
// from its slot at once, so a slot cannot count on the cleanup at the end of the one before it.
class TestAdminAppConfig : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots, so every console here is built with reduced motion already
    // on.
    void initTestCase() { Motion::setReducedOverride(true); }

    // Two texts for one value: the price is for reading in a list and drops trailing zeros, while
    // the number is what a form field holds and must not lose digits, or saving an untouched field
    // would change the stored price.
    void numberTexts_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("price");
        QTest::addColumn<QString>("number");
        QTest::addRow("fraction") << 2.5 << "2.5" << "2.5";
        // A whole number keeps one decimal in a field, "10.0", but not in a price, "10". The fill
        // of the form relies on the same rule.
        QTest::addRow("whole") << 10.0 << "10" << "10.0";
        QTest::addRow("small") << 0.15 << "0.15" << "0.15";
        QTest::addRow("three decimals below one") << 0.042 << "0.042" << "0.042";
        // Below one a price has at most three decimals: 0.00049 becomes 0.000, and without its
        // trailing zeros "0". The field text keeps all of 0.00049.
        QTest::addRow("cut below one") << 0.00049 << "0" << "0.00049";
        // From one upwards a price has at most two decimals, so 1.2345 shows as 1.23. With the
        // limit used below one it would show a third.
        QTest::addRow("two decimals from one") << 1.2345 << "1.23" << "1.2345";
        QTest::addRow("zero") << 0.0 << "0" << "0.0";
    }
    void numberTexts() {
        QFETCH(double, value);
        QFETCH(QString, price);
        QFETCH(QString, number);
        QCOMPARE(formatPrice(value), price);
        QCOMPARE(formatNumber(value), number);
        // A missing value gives an empty text, not "0", so an unset price and a price of zero stay
        // apart in the form. The check does not depend on the row and simply runs with each.
        QCOMPARE(formatNumber(std::nullopt), QString());
    }

    // Each row gives a pricing table as JSON and the options expected from it, in order. The
    // tables are listed in another order than the result wherever the order is the point.
    void optionOrder_data() {
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QStringList>("options");
        // Prices may sit under "input" and "output" or under "in" and "out", and may be numbers or
        // number texts such as "0.1". The model z-out has only an output price, 0.05, and still
        // sorts ahead of gpt-a at 0.1 in. A bare 3 is no price in a text table, so plain comes
        // last without a detail.
        QTest::addRow("priced first, cheaper first, plain number unpriced")
            << false << R"({"gpt-b":{"input":0.15,"output":0.6},"plain":3,"gpt-a":{"in":"0.1","out":0.2},"z-out":{"out":0.05}})"
            << QStringList{"z-out | $0.05 out • /1M tokens", "gpt-a | $0.1 in / $0.2 out • /1M tokens",
                           "gpt-b | $0.15 in / $0.6 out • /1M tokens", "plain | -"};
        // Alpha and beta both cost 1, so the name decides. The input of gamma is not a number: the
        // model is kept, but as unpriced and therefore last.
        QTest::addRow("equal prices by name ignoring case")
            << false << R"({"beta":{"input":1},"Alpha":{"input":1},"gamma":{"input":"x"}})"
            << QStringList{"Alpha | $1 in • /1M tokens", "beta | $1 in • /1M tokens", "gamma | -"};
        // In an image table the bare number, or a text holding one, is the price itself: 0.04
        // comes before 0.042. The text "n/a" gives no price, and the model stays in the list after
        // the priced ones.
        QTest::addRow("image prices") << true << R"({"gpt-image-1":0.042,"dall-e-3":"0.04","free":"n/a"})"
                                      << QStringList{"dall-e-3 | $0.04 / image @1024", "gpt-image-1 | $0.042 / image @1024", "free | -"};
        // A table that is no object, does not parse or is blank gives an empty list and no
        // exception, so a bad setting leaves the dropdown usable.
        QTest::addRow("not an object") << false << "[1,2]" << QStringList{};
        QTest::addRow("bad json") << true << "{oops" << QStringList{};
        QTest::addRow("blank") << false << "   " << QStringList{};
    }
    // The flag has to pick the parser, because the same JSON reads differently: a bare number is a
    // price to imageModelOptions and none to textModelOptions.
    void optionOrder() {
        QFETCH(bool, image);
        QFETCH(QString, json);
        QFETCH(QStringList, options);
        QCOMPARE(describe(image ? imageModelOptions(json) : textModelOptions(json)), options);
    }

    void dropdownKeepsTheCurrentModel() {
        // The second model has a blank name. It appears in none of the lists below, although its
        // input price of 0 would otherwise sort it first.
        const auto options = textModelOptions(QStringLiteral(R"({"a":{"input":1}," ":{"input":0}})"));
        // The current model is trimmed before it is used, so " custom " becomes "custom". As the
        // table lacks it, it goes in front of the priced models and has no detail.
        QCOMPARE(describe(dropdownOptions(options, QStringLiteral(" custom "))), (QStringList{"custom | -", "a | $1 in • /1M tokens"}));
        // A current model that the table already has adds no second entry.
        QCOMPARE(dropdownOptions(options, QStringLiteral("a")).size(), 1);
        // With no table and no current model there is nothing to offer, not even a blank entry.
        QVERIFY(dropdownOptions({}, QString()).isEmpty());
    }

    // A row lists just the fields that differ from a freshly filled form, and the message expected
    // from the save. An empty message means that the form must be read without an error.
    void saveChecks_data() {
        QTest::addColumn<Typed>("typed");
        QTest::addColumn<QString>("error");
        using L = Typed;
        QTest::addRow("card count fraction") << L{{int(Text::cardCount), "12.5"}} << "Card count must be a whole number.";
        // Both fields are wrong, and the message names the image cost although the grid size is
        // listed first: the checks follow their own order, not the order of typing, and stop at
        // the first failure.
        QTest::addRow("prices before integers") << L{{int(Text::gridSize), "x"}, {int(Text::imageCost), "cheap"}} << "Image cost must be a number.";
        // A bad limit typed in the advisor's block therefore stops a save of this card too, which
        // the test of the dirty rules uses to make a save fail.
        QTest::addRow("topic limit checked though no field here") << L{{int(Text::topicLimit), "many"}} << "Topic limit must be a whole number.";
        // The batch count is checked before the feed buffer, so its "1.5" is reported and the "x"
        // is not reached.
        QTest::addRow("integers in their order") << L{{int(Text::feedBuffer), "x"}, {int(Text::batchCount), "1.5"}}
                                                 << "Batch count must be a whole number.";
        QTest::addRow("no range: zero and negative numbers pass")
            << L{{int(Text::feedBuffer), "-1"}, {int(Text::batchCount), "0"}, {int(Text::cardCount), "-3"}} << "";
        // The value 3000000000 is a whole number and fits the qint64 that the overrides hold, so
        // the refusal comes from a separate range check and has its own message.
        QTest::addRow("past the column's range") << L{{int(Text::goalLimit), "3000000000"}} << "Goal limit is too large.";
        // An address is saved as typed; a provider request to one that is not https (or http to this
        // machine) fails there, naming the setting, so the key never leaves.
        QTest::addRow("plain http elsewhere") << L{{int(Text::openAiBaseUrl), "http://collector.example.com/v1"}} << "";
        QTest::addRow("voice address") << L{{int(Text::elevenLabsBaseUrl), "ftp://127.0.0.1"}} << "";
        QTest::addRow("http to this machine") << L{{int(Text::openAiBaseUrl), "http://127.0.0.1:8080/v1"}} << "";
        // Blank text, spaces included, means "no override". It must pass the number check as well,
        // or a price once set could not be cleared.
        QTest::addRow("empty clears") << L{{int(Text::embeddingModel), "  "}, {int(Text::imageCost), ""}} << "";
    }
    void saveChecks() {
        QFETCH(Typed, typed);
        QFETCH(QString, error);
        // Starts from the fill of empty overrides, which puts valid texts in every field. A
        // message can then only come from what the row typed.
        Values values = fill(AppConfigOverrides{});
        for (const auto& [field, text] : typed) values.texts[field] = text;
        try {
            const AppConfigOverrides o = read(values);
            // Reached only when read did not throw, so a row that expects a message fails here.
            QVERIFY2(error.isEmpty(), "the form was read");
            // Blank text must come back as an absent value and not as an empty string. Other text
            // comes back as typed.
            QCOMPARE(o.openAiEmbeddingModel, values[Text::embeddingModel].trimmed().isEmpty()
                                                 ? std::optional<QString>()
                                                 : std::optional<QString>(values[Text::embeddingModel]));
            // No row that gets this far touches the topic limit, so this is the filled-in 12
            // coming back: a save writes the value in force explicitly, even where no override was
            // stored.
            QCOMPARE(o.topicAdvisorLimit, std::optional<qint64>(12));
            // The same holds for the switches: with no override before, the saved set still has a
            // definite value for this one.
            QVERIFY(o.generatorImageDefault.has_value());
        } catch (const AdminFormatError& e) {
            // A row that expects success also ends here if read throws, and then fails because the
            // message is not empty.
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    // The card applies no range: every whole number is saved as typed.
    void numbersAreSavedAsTyped() {
        Values values = fill(AppConfigOverrides{});
        values.texts[int(Text::gridSize)] = QStringLiteral("40");
        // The spaces around the number are ignored, and the minus sign is accepted.
        values.texts[int(Text::cardCount)] = QStringLiteral(" -3 ");
        values.texts[int(Text::batchCount)] = QStringLiteral("0");
        values.texts[int(Text::feedBuffer)] = QStringLiteral("-1");
        values.texts[int(Text::goalLimit)] = QStringLiteral("500");
        const AppConfigOverrides o = read(values);
        // The names of the form's fields and of the stored settings differ, so each value is
        // chosen to be unique: two fields written to each other's setting would show up here.
        QCOMPARE(o.generatorBatchGridDefault, std::optional<qint64>(40));
        QCOMPARE(o.generatorCardCountDefault, std::optional<qint64>(-3));
        QCOMPARE(o.generatorBatchCountDefault, std::optional<qint64>(0));
        QCOMPARE(o.homeFeedBuffer, std::optional<qint64>(-1));
        QCOMPARE(o.homeGoalLimit, std::optional<qint64>(500));
    }

    // An override wins where there is one. Every other field shows what the app is using at the
    // moment, so the owner sees the real value and not a blank.
    void fillShowsTheValueInForce() {
        AppConfigOverrides o;
        o.openAiTextInputPerMillion = 10;
        o.generatorCardCountDefault = 20;
        const Values v = fill(o);
        // A price goes through formatNumber and gets its decimal, "10.0", while a count such as
        // the 20 below stays a plain whole number that the save check accepts again.
        QCOMPARE(v[Text::textInputPrice], QStringLiteral("10.0"));
        QCOMPARE(v[Text::cardCount], QStringLiteral("20"));
        // No override is set for the text model, so the field falls back to the value from
        // ApiConfig. The topic limit and the image cost below follow the same path.
        QCOMPARE(v[Text::textModel], ApiConfig::openAiTextModel());
        QCOMPARE(v[Text::topicLimit], QStringLiteral("12"));
        QCOMPARE(v[Text::imageCost], formatNumber(ApiConfig::openAiImage1024Cost()));
    }

    // What counts as an edit: the fields and switches, not the fill and not the advisor's values;
    // a failed check keeps the edits; discarding refills.
    void dirtyRules() {
        // The address only makes the backend count as configured. The one save in this test is
        // stopped by the form's own check, so it needs no server to answer it.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:9")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon")}});
        AppConfigStore::resetInstance();
        OwnerConsole console;
        auto* section = console.open<AppConfigSection>(AdminTab::generation, QStringLiteral("appConfiguration"), AdminSlot::appConfiguration);
        QVERIFY(section);
        QVERIFY(!section->isDirty());
        QVERIFY(!section->saveButton()->isEnabled());

        // Sets the limit the way the advisor hands it over, which must not mark the form as
        // changed. The value is a bad one on purpose: it makes the save below fail on a field that
        // this card does not show.
        section->setTopicAdvisorLimitText(QStringLiteral("7.5"));
        QVERIFY(!section->isDirty());
        // Flipping a switch is an edit by the owner, and it is what enables the save button.
        section->flagSwitch(Flag::studioDisabled)->click();
        QVERIFY(section->isDirty());
        QVERIFY(section->saveButton()->isEnabled());
        section->saveButton()->click();
        // The click only starts the save, so the message is waited for.
        QTRY_COMPARE(section->error(), std::optional<QString>(QStringLiteral("Topic limit must be a whole number.")));
        // After a failed check the owner must be able to correct the value and try again, so the
        // edit stays and the form is no longer busy.
        QVERIFY(section->isDirty());
        QVERIFY(!section->isSaving());

        section->discard();
        QVERIFY(!section->isDirty());
        // Discarding takes the message away with the edits it was about, and the switch goes back
        // to the value in force.
        QCOMPARE(section->error(), std::optional<QString>());
        QCOMPARE(section->flagSwitch(Flag::studioDisabled)->isChecked(), ApiConfig::studioGenerationDisabled());
        // A text field marks the form as changed as well, and does so after a discard: the refill
        // must not leave the tracking of edits switched off.
        section->field(Text::embeddingModel)->setText(QStringLiteral("text-embedding-3-large"));
        QVERIFY(section->isDirty());
        // The model dropdown offers the current model even without a pricing table.
        QCOMPARE(section->modelDropdown(Text::textModel)->currentText(), ApiConfig::openAiTextModel());
        ApiConfig::setValues({});
    }

    // The line under the card's title: muted with a backend, the not-configured notice in coral
    // and semibold without one.
    void noticeFollowsTheBackend_data() {
        QTest::addColumn<bool>("backend");
        QTest::addRow("configured") << true;
        QTest::addRow("not configured") << false;
    }
    void noticeFollowsTheBackend() {
        QFETCH(bool, backend);
        if (backend) {
            ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:9")},
                                  {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon")}});
        } else {
            ApiConfig::setValues({});
        }
        // The store is replaced after the values change, so the console of this row does not work
        // with a store made for the row before.
        AppConfigStore::resetInstance();
        OwnerConsole console;
        auto* section = console.open<AppConfigSection>(AdminTab::generation, QStringLiteral("appConfiguration"), AdminSlot::appConfiguration);
        QVERIFY(section);
        auto* notice = section->findChild<ToneLabel*>(QStringLiteral("admin.config.notice"));
        QVERIFY(notice);
        QCOMPARE(notice->fullText(), backend ? QStringLiteral("These values apply to every device and backend worker.")
                                             : QStringLiteral("Supabase is not configured. Add SUPABASE_URL and SUPABASE_ANON_KEY first."));
        // One comparison covers both rows: without a backend the weight must be at least semibold,
        // with one it must be lighter.
        QCOMPARE(notice->font().weight() >= QFont::DemiBold, !backend);
        ApiConfig::setValues({});
    }

    // The cover style prompt and the topic advisor's limit and dismissed titles are one set of
    // values shared by the form, the cover block and the advisor: the cover field is refilled
    // when the settings load, typing a style counts as an edit of the form and saving it alone
    // leaves the form clean, and a save of the form writes what the other two last saved.
    void sharedValuesFollowTheirBlocks() {
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        storeOver(backend);
        const QString settings = QStringLiteral("/rest/v1/app_settings");
        // Each save is answered with the row it stores, as the backend reads it back.
        const auto stored = [&](Json row) {
            row["id"] = 1;
            server.enqueue(settings, AuthTestBackend::jsonReply(row));
        };
        // Returns the row in the latest request if that was a POST, whether the body is the row or
        // a list holding it. Otherwise it returns an empty value, so the comparisons that follow
        // fail instead of reading an older save.
        const auto lastSaved = [&]() -> Json {
            const QList<RecordedRequest> writes = server.requestsTo(settings);
            if (writes.isEmpty() || writes.last().method != "POST") return Json();
            const Json& body = writes.last().json;
            return body.is_array() && !body.empty() ? body[0] : body;
        };

        // The console starts the settings load as it opens; it is answered after the cards are there.
        server.enqueue(settings, AuthTestBackend::jsonReply(Json::array(
                                     {Json{{"id", 1}, {"category_cover_style_prompt", "flat colours"}, {"topic_advisor_limit", 20}}})));
        OwnerConsole console;
        auto* form = console.open<AppConfigSection>(AdminTab::generation, QStringLiteral("appConfiguration"), AdminSlot::appConfiguration);
        auto* covers = console.open<CategoryCoversSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::deckPreviewImages);
        auto* advisor = console.open<TopicCoverageSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::topicCoverageAdvisor);
        QVERIFY(form && covers && advisor);
        auto* style = covers->findChild<QPlainTextEdit*>(QStringLiteral("admin.covers.style"));
        QVERIFY(style);

        // The settings arrive after the console opened: the style field shows the stored prompt.
        testsupport::waitTask(AppConfigStore::instance().ensureLoaded());
        // A single request shows that ensureLoaded() joined the load the console had started. A
        // second load would have found no reply queued.
        QCOMPARE(server.requestsTo(settings).size(), 1);
        QCOMPARE(style->toPlainText(), QStringLiteral("flat colours"));
        QCOMPARE(advisor->limitField()->text(), QStringLiteral("20"));
        // Showing stored values in the fields is not an edit, though it changes the same texts
        // that typing does.
        QVERIFY(!form->isDirty());

        // Typing a style is an edit of the form; the cover block's own save leaves it clean.
        style->setPlainText(QStringLiteral("bold ink"));
        QVERIFY(form->isDirty());
        // The reply is the complete row and not just the changed field, so the limit of 20 is
        // repeated.
        stored(Json{{"category_cover_style_prompt", "bold ink"}, {"topic_advisor_limit", 20}});
        testsupport::waitTask(covers->saveStyle());
        QCOMPARE(json::text(json::at(lastSaved(), "category_cover_style_prompt")), std::optional<QString>(QStringLiteral("bold ink")));
        // The style was the only edit, and it is now stored, so the form has nothing left to save.
        QVERIFY(!form->isDirty());

        // An edit of the form, then the advisor saves its limit (one the form has no range for) and
        // a dismissed title.
        form->field(Text::embeddingModel)->setText(QStringLiteral("embed-x"));
        QVERIFY(form->isDirty());
        advisor->limitField()->setText(QStringLiteral("500"));
        QVERIFY(form->isDirty());
        stored(Json{{"category_cover_style_prompt", "bold ink"}, {"topic_advisor_limit", 500}});
        testsupport::waitTask(advisor->saveSettings());
        TopicAdvisorSuggestion weather;
        weather.topic = QStringLiteral("Weather");
        // Dismissing a suggestion is a save of its own, so it needs a second reply in the queue.
        // It repeats the limit of 500 stored just before.
        stored(Json{{"category_cover_style_prompt", "bold ink"}, {"topic_advisor_limit", 500}, {"topic_advisor_dismissed", {"Weather"}}});
        testsupport::waitTask(advisor->dismissSuggestion(weather));
        QCOMPARE(advisor->dismissed(), QStringList{QStringLiteral("Weather")});
        // The replies to both saves have refreshed the shared values, yet the unsaved text in the
        // form is still there.
        QCOMPARE(form->field(Text::embeddingModel)->text(), QStringLiteral("embed-x"));

        // The form's save keeps what the two blocks saved.
        stored(Json{{"openai_embedding_model", "embed-x"}, {"category_cover_style_prompt", "bold ink"}, {"topic_advisor_limit", 500},
                    {"topic_advisor_dismissed", {"Weather"}}});
        testsupport::waitTask(form->save());
        QCOMPARE(form->error(), std::nullopt);
        // The form was filled before the advisor saved. If it wrote the values it had then, the
        // limit would go back to 20 and the dismissed title would be lost.
        const Json saved = lastSaved();
        QCOMPARE(json::text(json::at(saved, "openai_embedding_model")), std::optional<QString>(QStringLiteral("embed-x")));
        QCOMPARE(json::text(json::at(saved, "category_cover_style_prompt")), std::optional<QString>(QStringLiteral("bold ink")));
        QCOMPARE(json::integer(json::at(saved, "topic_advisor_limit")), std::optional<qint64>(500));
        QVERIFY(json::at(saved, "topic_advisor_dismissed") == Json::array({"Weather"}));
        // Five replies were queued: one for the load and one each for the style, the limit, the
        // dismissal and the form. None left over means that no save was skipped without a request.
        QCOMPARE(server.pendingReplies(), 0);

        AppConfigStore::resetInstance();
        ApiConfig::setValues({});
    }

    // The shared values follow the stored settings from the console's start, whichever tabs were
    // opened: Content Ops alone, shown before the settings arrive, shows the stored style, limit
    // and dismissed titles once they do (the configuration form is never made).
    void sharedValuesFollowTheStoreWithoutTheForm() {
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        storeOver(backend);
        const QString settings = QStringLiteral("/rest/v1/app_settings");
        server.enqueue(settings, AuthTestBackend::jsonReply(Json::array(
                                     {Json{{"id", 1}, {"category_cover_style_prompt", "flat colours"}, {"topic_advisor_limit", 20},
                                           {"topic_advisor_dismissed", {"Weather", "Food trucks"}}}})));
        // The reply is held before the console opens, because the console starts the load itself.
        // This gives the blocks time to be made with no settings there yet.
        server.hold(settings);
        {
            OwnerConsole console;
            auto* covers = console.open<CategoryCoversSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::deckPreviewImages);
            auto* advisor = console.open<TopicCoverageSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::topicCoverageAdvisor);
            QVERIFY(covers && advisor);
            auto* style = covers->findChild<QPlainTextEdit*>(QStringLiteral("admin.covers.style"));
            auto* dismissedChip = advisor->findChild<QLabel*>(QStringLiteral("admin.topicAdvisor.dismissed"));
            QVERIFY(style && dismissedChip);
            // Until the settings arrive the field shows the default of 12, so the 20 seen later
            // can only come from the stored row.
            QCOMPARE(advisor->limitField()->text(), QStringLiteral("12"));
            QVERIFY(advisor->dismissed().isEmpty());

            server.release(settings);
            // Only the first value is waited for. The titles, their count and the style are
            // checked right after it, so they must be in place by the time the limit is.
            QTRY_COMPARE(advisor->limitField()->text(), QStringLiteral("20"));
            QCOMPARE(advisor->dismissed(), (QStringList{QStringLiteral("Weather"), QStringLiteral("Food trucks")}));
            QCOMPARE(dismissedChip->text(), QStringLiteral("Dismissed: 2"));
            QCOMPARE(style->toPlainText(), QStringLiteral("flat colours"));
            // Proves that the values came straight from the store: a form made on the way could
            // have passed them on.
            QVERIFY(!console.screen->findChild<AppConfigSection*>());
        }
        AppConfigStore::resetInstance();
        ApiConfig::setValues({});
    }

    // What the owner typed in the cover style or the advisor's "Suggestions" field, with the
    // configuration form never made, is held until it is saved: neither the form's first fill
    // (the Generation tab opened), nor a save of another block, nor settings that load late put
    // the stored value back. A typed style counts as an edit of the form; a typed limit is what
    // the form would save, though it alone does not enable "Save changes".
    void typedSharedValuesOutliveEveryFill_data() {
        QTest::addColumn<bool>("style");
        QTest::addColumn<QString>("action");
        // Gives seven rows, four for the style and three for the limit. A field is not paired with
        // the button that saves it, since that would rightly store the typed text.
        for (const bool style : {true, false}) {
            const char* field = style ? "style" : "limit";
            const QStringList actions = style ? QStringList{QStringLiteral("open Generation"), QStringLiteral("Dismiss"),
                                                            QStringLiteral("Save settings"), QStringLiteral("late first load")}
                                              : QStringList{QStringLiteral("open Generation"), QStringLiteral("Save style"),
                                                            QStringLiteral("late first load")};
            for (const QString& action : actions) QTest::addRow("%s, %s", field, qPrintable(action)) << style << action;
        }
    }
    void typedSharedValuesOutliveEveryFill() {
        QFETCH(bool, style);
        QFETCH(QString, action);
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        storeOver(backend);
        const QString settings = QStringLiteral("/rest/v1/app_settings");
        const Json row{{"id", 1}, {"category_cover_style_prompt", "flat colours"}, {"topic_advisor_limit", 20}};
        const bool late = action == QStringLiteral("late first load");
        server.enqueue(settings, AuthTestBackend::jsonReply(Json::array({row})));
        // The hold must be in place before the console starts the load, or the reply could arrive
        // before anything is typed.
        if (late) server.hold(settings);
        {
            OwnerConsole console;
            auto* covers = console.open<CategoryCoversSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::deckPreviewImages);
            auto* advisor = console.open<TopicCoverageSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::topicCoverageAdvisor);
            QVERIFY(covers && advisor);
            auto* styleField = covers->findChild<QPlainTextEdit*>(QStringLiteral("admin.covers.style"));
            QVERIFY(styleField);
            // In the other rows the text is typed over loaded settings, so the load has to finish
            // first. In the late row the typing comes before the settings.
            if (!late) {
                testsupport::waitTask(AppConfigStore::instance().ensureLoaded());
                QCOMPARE(styleField->toPlainText(), QStringLiteral("flat colours"));
                QCOMPARE(advisor->limitField()->text(), QStringLiteral("20"));
            }
            // The typed values differ from each value that is stored or saved in the rows, so a
            // field that was refilled is easy to tell from one that was left alone.
            const QString typed = style ? QStringLiteral("bold ink") : QStringLiteral("30");
            const auto shown = [&] { return style ? styleField->toPlainText() : advisor->limitField()->text(); };
            if (style) {
                // Key clicks are used so that the text comes in as an owner's typing does.
                // Selecting everything first makes it replace the old text.
                styleField->setFocus();
                styleField->selectAll();
                QTest::keyClicks(styleField, typed);
            } else {
                // Without the selection the keys would add to the old text, and the limit would
                // not read 30.
                advisor->limitField()->selectAll();
                QTest::keyClicks(advisor->limitField(), typed);
            }
            QCOMPARE(shown(), typed);

            // Each save is answered with the stored row, the one field it wrote changed.
            Json saved = row;
            if (action == QStringLiteral("open Generation")) {
                // Opening the tab makes the form, and its first fill is the moment at which the
                // stored value could push out the typed one.
                QVERIFY(console.open<AppConfigSection>(AdminTab::generation, QStringLiteral("appConfiguration"), AdminSlot::appConfiguration));
            } else if (action == QStringLiteral("Dismiss")) {
                saved["topic_advisor_dismissed"] = {"Weather"};
                server.enqueue(settings, AuthTestBackend::jsonReply(saved));
                TopicAdvisorSuggestion weather;
                weather.topic = QStringLiteral("Weather");
                testsupport::waitTask(advisor->dismissSuggestion(weather));
                QCOMPARE(advisor->dismissed(), QStringList{QStringLiteral("Weather")});
            } else if (action == QStringLiteral("Save settings")) {
                saved["topic_advisor_limit"] = 25;
                // This row holds a typed style while the limit is saved, so the reply carries the
                // old style, "flat colours", which must not reach the style field.
                advisor->limitField()->setText(QStringLiteral("25"));
                server.enqueue(settings, AuthTestBackend::jsonReply(saved));
                testsupport::waitTask(advisor->saveSettings());
                // Checks that the save really reached the store. Otherwise the typed text would
                // survive only because nothing had happened.
                QCOMPARE(AppConfigStore::instance().overrides().value().topicAdvisorLimit, std::optional<qint64>(25));
            } else if (action == QStringLiteral("Save style")) {
                saved["category_cover_style_prompt"] = "flat colours, matte";
                // The mirror case: the limit is typed and the style is saved, and the reply brings
                // back the old limit of 20.
                styleField->setPlainText(QStringLiteral("flat colours, matte"));
                server.enqueue(settings, AuthTestBackend::jsonReply(saved));
                testsupport::waitTask(covers->saveStyle());
                QCOMPARE(AppConfigStore::instance().overrides().value().categoryCoverStylePrompt,
                         std::optional<QString>(QStringLiteral("flat colours, matte")));
            } else {
                server.release(settings);
                // The limit is absent until the late reply is taken in, so its presence marks the
                // moment when the typed text has been put to the test.
                QTRY_VERIFY(AppConfigStore::instance().overrides().value().topicAdvisorLimit.has_value());
            }
            QCOMPARE(shown(), typed);

            // In most rows the form is made here for the first time, after the other block's save
            // or the late load, so its first fill is tested in those as well.
            auto* form = console.open<AppConfigSection>(AdminTab::generation, QStringLiteral("appConfiguration"), AdminSlot::appConfiguration);
            QVERIFY(form);
            QCOMPARE(shown(), typed);
            // The two fields differ on purpose: a typed style makes the form count as changed, a
            // typed limit does not. The next check shows that the form would save either of them.
            QCOMPARE(form->isDirty(), style);
            QCOMPARE(form->values()[style ? Text::coverStylePrompt : Text::topicLimit], typed);
            // A later load of the same row changes nothing.
            server.enqueue(settings, AuthTestBackend::jsonReply(Json::array({saved})));
            // Forces another load although the settings are already there. The typed text has to
            // outlive this one too, and the form must not change its mind about being edited.
            testsupport::waitTask(AppConfigStore::instance().refresh(true));
            QCOMPARE(shown(), typed);
            QCOMPARE(form->isDirty(), style);
        }
        AppConfigStore::resetInstance();
        ApiConfig::setValues({});
    }

    // An analysis saves the limit it used with the dismissed titles the console holds: with the
    // settings loaded after the advisor was made, those are the stored ones, not an empty list.
    void analysisKeepsTheStoredDismissedTitles() {
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        storeOver(backend);
        const QString settings = QStringLiteral("/rest/v1/app_settings");
        const Json row{{"id", 1}, {"topic_advisor_limit", 20}, {"topic_advisor_dismissed", {"Weather", "Food trucks"}}};
        server.enqueue(settings, AuthTestBackend::jsonReply(Json::array({row})));
        // Holds the settings back so that the advisor is made while its list of dismissed titles
        // is still empty.
        server.hold(settings);
        {
            QTemporaryDir dir;
            FakeClock clock;
            FakeTimers timers{&clock};
            auto appState = makeTestAppState(dir, clock, timers);
            // A second backend provides the signed-in side of the context. The settings still go
            // to the first one, whose client the store was given.
            AuthTestBackend owner;
            // The console's start: its shared state, then the settings load.
            AdminContext context(&owner.auth(), appState.get(), nullptr, {});
            QWidget host;
            Page::mark(&host);
            context.setHost(&host);
            // Started without waiting, since the reply is held and waiting here would not end.
            detach(AppConfigStore::instance().ensureLoaded(), "configuration load");

            QList<QStringList> askedDismissed;
            // Stands in for the key check, the topic list and the model request, so the run needs
            // no provider and the test can see what it was asked.
            TopicCoverageSection::Console model;
            model.hasKey = [] { return true; };
            model.hasBackend = [] { return true; };
            model.existingTopics = []() -> QCoro::Task<QStringList> { co_return QStringList{QStringLiteral("Food")}; };
            // Records the dismissed titles passed in and answers with one topic, so the run ends
            // as a success and goes on to save its settings.
            model.suggest = [&](int, QStringList dismissed, QStringList, std::optional<QString>) -> QCoro::Task<TopicAdvisorResult> {
                askedDismissed << dismissed;
                TopicAdvisorResult result;
                TopicAdvisorSuggestion travel;
                travel.topic = QStringLiteral("Travel");
                result.topics = {travel};
                co_return result;
            };
            // Declared after the context, the host and the recorded list, all of which it uses, so
            // that it is destroyed before them.
            TopicCoverageSection advisor(context, model, &host);

            server.release(settings);
            QTRY_VERIFY(AppConfigStore::instance().overrides().value().topicAdvisorLimit.has_value());
            QCOMPARE(advisor.limitField()->text(), QStringLiteral("20"));

            // Queued before the run starts, because the analysis saves its settings as part of the
            // run.
            server.enqueue(settings, AuthTestBackend::jsonReply(row));
            detach(advisor.runAdvisor());
            QTRY_VERIFY(!advisor.isLoading());
            QCOMPARE(advisor.error(), std::nullopt);
            // Exactly one request for suggestions, with both stored titles in their stored order.
            // A list copied when the advisor was made would be empty here.
            QCOMPARE(askedDismissed, (QList<QStringList>{{QStringLiteral("Weather"), QStringLiteral("Food trucks")}}));
            const QList<RecordedRequest> requests = server.requestsTo(settings);
            QVERIFY(!requests.isEmpty() && requests.last().method == "POST");
            const Json& body = requests.last().json;
            // The body may be the row or a list holding it, so it is unwrapped before the fields
            // are read.
            const Json saved = body.is_array() && !body.empty() ? body[0] : body;
            QCOMPARE(json::integer(json::at(saved, "topic_advisor_limit")), std::optional<qint64>(20));
            // An empty list in this save would wipe the stored titles, so what is sent is checked
            // and not just what is shown.
            QVERIFY(json::at(saved, "topic_advisor_dismissed") == Json::array({"Weather", "Food trucks"}));
        }
        AppConfigStore::resetInstance();
        ApiConfig::setValues({});
    }

    // While the stored settings reload the store writes nothing: a cover style saved then is a
    // failed save (its line says why), not an "updated" one, and nothing is sent.
    void coverStyleSavedDuringAReloadIsNoSave() {
        AuthTestBackend backend;
        FakeProviderServer& server = backend.server();
        storeOver(backend);
        const QString settings = QStringLiteral("/rest/v1/app_settings");
        const auto row = AuthTestBackend::jsonReply(Json::array({Json{{"id", 1}, {"category_cover_style_prompt", "flat colours"}}}));
        server.enqueue(settings, row);
        // A first complete load, so that the style field has a stored text to show before the
        // reload begins.
        testsupport::waitTask(AppConfigStore::instance().refresh(true));

        OwnerConsole console;
        auto* covers = console.open<CategoryCoversSection>(AdminTab::content, QStringLiteral("deckCatalog"), AdminSlot::deckPreviewImages);
        QVERIFY(covers);
        auto* style = covers->findChild<QPlainTextEdit*>(QStringLiteral("admin.covers.style"));
        QCOMPARE(style->toPlainText(), QStringLiteral("flat colours"));
        // Counts everything but GET requests, so the loads made by the console and by the
        // refreshes do not matter.
        const auto writes = [&] {
            int n = 0;
            for (const RecordedRequest& r : server.requestsTo(settings)) n += r.method != "GET" ? 1 : 0;
            return n;
        };

        server.enqueue(settings, row);
        // Keeps the second load open for as long as the test needs it. The save below has to fall
        // inside that time.
        server.hold(settings);
        detach(AppConfigStore::instance().refresh(true));
        QTRY_VERIFY(AppConfigStore::instance().isLoading().value());
        style->setPlainText(QStringLiteral("bold ink"));
        // This returns while the reload is still held, so the save gives up at once and does not
        // wait for the load to end.
        testsupport::waitTask(covers->saveStyle());
        auto* line = covers->findChild<admin_widgets::ErrorLine*>(QStringLiteral("admin.covers.styleError"));
        // Visibility is asked relative to the block, so the answer does not depend on whether the
        // console's window is on screen.
        QVERIFY(line->isVisibleTo(covers));
        QCOMPARE(line->fullText(), QStringLiteral("The configuration is reloading; save the style again."));
        QVERIFY(!SnackbarHost::of(console.screen)->shownMessages().contains(QStringLiteral("Category cover style updated.")));
        server.release(settings);
        QTRY_VERIFY(!AppConfigStore::instance().isLoading().value());
        // Counted after the reload has ended, so a write that was merely put off until then would
        // be found too.
        QCOMPARE(writes(), 0);

        AppConfigStore::resetInstance();
        ApiConfig::setValues({});
    }

    // Saves the card with every group open, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder the slot passes and does nothing, so normal runs do not pay for the
        // pictures.
        if (dir.isEmpty()) return;
        // The pricing tables are set here so that the model dropdowns have priced entries.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:9")},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon")},
                              {QStringLiteral("OPENAI_TEXT_PRICING_JSON"),
                               QStringLiteral(R"({"gpt-4o-mini":{"input":0.15,"output":0.6},"gpt-4o":{"input":2.5,"output":10}})")},
                              {QStringLiteral("OPENAI_IMAGE_PRICING_JSON"), QStringLiteral(R"({"gpt-image-1":0.042})")}});
        AppConfigStore::resetInstance();
        // Each variant gets its own app state, sign-in and screen, so nothing carries over from
        // one picture to the next. A failed check inside the lambda leaves that variant only.
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            QTemporaryDir home;
            FakeClock clock;
            FakeTimers timers{&clock};
            auto appState = makeTestAppState(home, clock, timers);
            AuthTestBackend auth;
            auth.signInAs(QStringLiteral("u1"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
            Navigator navigator;
            // The width decides between the two layouts: 420 for compact, 1280 for wide.
            navigator.resize(shot.size(QSize(420, 900), QSize(1280, 900)));
            auto* screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, {});
            navigator.setRoot(screen);
            navigator.show();
            screen->selectTab(AdminTab::generation);
            auto* card = screen->card(QStringLiteral("appConfiguration"));
            card->setExpanded(true);
            for (auto* group : card->findChildren<QToolButton*>(QStringLiteral("admin.config.group"))) group->setChecked(true);
            auto* section = qobject_cast<AppConfigSection*>(screen->section(AdminSlot::appConfiguration));
            // A value that the save check refuses, so that the picture also has the error message
            // in it.
            section->field(Text::cardCount)->setText(QStringLiteral("12.5"));
            section->saveButton()->click();
            QTRY_VERIFY(section->error().has_value());
            // The expanded card is laid out on a later pass; grabbing it earlier shows its header only.
            QTRY_VERIFY(card->body()->height() > 0 && card->height() >= card->sizeHint().height());
            // Keeps the event loop running a little longer, so that pending paint and layout
            // events are handled before the card is grabbed.
            QTest::qWait(60);
            QVERIFY(shot.save(*card, QStringLiteral("admin_app_config")));
        });
        ApiConfig::setValues({});
    }
};

TIVORN_TEST_MAIN(TestAdminAppConfig)
#include "test_admin_app_config.moc"
