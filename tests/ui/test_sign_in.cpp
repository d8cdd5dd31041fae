#include "auth_test_backend.h"
#include "drawn_texts.h"
#include "screens/sign_in_screen.h"
#include "uikit/motion.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include "test_main.h"

#include <cstdlib>

namespace {

struct Screen {
    AuthTestBackend backend;
    AuthScreen screen;

    explicit Screen(bool demoBuild = false) : screen(&backend.auth(), demoBuild) {
        screen.resize(900, 1000);
        screen.show();
        settle();
    }
    // Lets the page's layouts settle: the card is placed once its buttons have taken the theme's
    // fonts and their wrapped heights, a few event-loop turns after showing.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    template <typename T>
    T* find(const char* name) {
        auto* w = screen.findChild<T*>(QString::fromLatin1(name));
        if (!w) qFatal("missing %s", name);
        return w;
    }
    QLineEdit* email() { return find<QLineEdit>("signIn.email"); }
    QLineEdit* password() { return find<QLineEdit>("signIn.password"); }
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
    QLabel* errorLine() { return find<QLabel>("signIn.error"); }
    QLabel* infoLine() { return find<QLabel>("signIn.info"); }
    QStringList messages() {
        auto* host = SnackbarHost::find(&screen);
        return host ? host->shownMessages() : QStringList();
    }
    void chooseMode(int index) {
        auto* mode = find<SegmentedButton>("signIn.mode");
        QTest::mouseClick(mode, Qt::LeftButton, {}, mode->segmentRect(index).center());
        screen.flushRefresh();
    }
    Json lastBody(const QString& path) {
        const auto requests = backend.server().requestsTo(path);
        return requests.isEmpty() ? Json() : requests.last().json;
    }
};

}  // namespace

class TestSignIn final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        Motion::setReducedOverride(true);
        // The screen as the application shows it: its style sheet and its packaged typefaces.
        ThemeApplier::apply(AppTheme::light());
    }
    void init() { ApiConfig::setValues({}); }

    // Enter in either field does what the primary button does, the empty form included.
    void enterDoesWhatTheButtonDoes_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("message");
        QTest::addRow("empty form, e-mail field") << "signIn.email" << "" << "Enter your email to continue.";
        QTest::addRow("empty form, password field") << "signIn.password" << "" << "Enter your email to continue.";
        QTest::addRow("e-mail only, e-mail field") << "signIn.email" << "learner@example.com" << "Enter your password to sign in.";
    }
    void enterDoesWhatTheButtonDoes() {
        QFETCH(QString, field);
        QFETCH(QString, email);
        QFETCH(QString, message);
        Screen s;
        s.email()->setText(email);
        QTest::keyClick(s.find<QLineEdit>(field.toLatin1().constData()), Qt::Key_Return);
        QTRY_COMPARE(s.messages(), QStringList{message});
        QCOMPARE(s.backend.server().requestCount(), 0);
    }

    // A refused sign-in leaves the keyboard in the password field, so the next try is typed there.
    void refusedPasswordKeepsTheKeyboardInItsField_data() {
        QTest::addColumn<bool>("byEnter");
        QTest::addRow("button") << false;
        QTest::addRow("Enter") << true;
    }
    void refusedPasswordKeepsTheKeyboardInItsField() {
        QFETCH(bool, byEnter);
        Screen s;
        QApplication::setActiveWindow(&s.screen);
        QVERIFY(QTest::qWaitForWindowActive(&s.screen));
        s.backend.server().enqueue(QStringLiteral("/auth/v1/token"),
                                   AuthTestBackend::authError(400, QStringLiteral("Invalid login credentials")));
        s.email()->setText(QStringLiteral("learner@example.com"));
        s.password()->setFocus();
        QTest::keyClicks(s.password(), QStringLiteral("wrong"));
        if (byEnter) QTest::keyClick(s.password(), Qt::Key_Return);
        else QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(s.backend.auth().errorMessage().has_value());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(s.password()));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("-again"));
        QCOMPARE(s.password()->text(), QStringLiteral("wrong-again"));
    }

    void blankEmailIsRefusedPerAction_data() {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<QString>("message");
        QTest::addRow("primary") << "signIn.primaryButton" << "Enter your email to continue.";
        QTest::addRow("magic link") << "signIn.magicLinkButton" << "Enter your email to send a magic link.";
        QTest::addRow("reset") << "signIn.resetButton" << "Enter your email to reset your password.";
    }
    void blankEmailIsRefusedPerAction() {
        QFETCH(QString, buttonName);
        QFETCH(QString, message);
        Screen s;
        s.email()->setText(QStringLiteral("   "));
        s.password()->setText(QStringLiteral("secret-password"));
        QTest::mouseClick(s.button(buttonName.toLatin1().constData()), Qt::LeftButton);
        QTRY_COMPARE(s.messages(), QStringList{message});
        QCOMPARE(s.backend.server().requestCount(), 0);
        QVERIFY(!s.backend.auth().errorMessage().has_value());
    }

    // A form refused for an empty field puts the keyboard in that field: the keys typed next fill it.
    void refusedEmptyFieldTakesTheKeyboard_data() {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<bool>("signUp");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("field");
        QTest::addRow("sign in, no e-mail") << "signIn.primaryButton" << false << "" << "signIn.email";
        QTest::addRow("sign in, no password") << "signIn.primaryButton" << false << "learner@example.com" << "signIn.password";
        QTest::addRow("sign up, no password") << "signIn.primaryButton" << true << "learner@example.com" << "signIn.password";
        QTest::addRow("magic link, no e-mail") << "signIn.magicLinkButton" << false << "" << "signIn.email";
        QTest::addRow("reset, no e-mail") << "signIn.resetButton" << false << "" << "signIn.email";
    }
    void refusedEmptyFieldTakesTheKeyboard() {
        QFETCH(QString, buttonName);
        QFETCH(bool, signUp);
        QFETCH(QString, email);
        QFETCH(QString, field);
        Screen s;
        QApplication::setActiveWindow(&s.screen);
        QVERIFY(QTest::qWaitForWindowActive(&s.screen));
        if (signUp) s.chooseMode(1);
        s.email()->setText(email);
        QTest::mouseClick(s.button(buttonName.toLatin1().constData()), Qt::LeftButton);
        QTRY_COMPARE(s.messages().size(), 1);
        auto* expected = s.find<QLineEdit>(field.toLatin1().constData());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(expected));
        const QString before = expected->text();
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("typed"));
        QCOMPARE(expected->text(), before + QStringLiteral("typed"));
        QCOMPARE(s.backend.server().requestCount(), 0);
    }

    void passwordRules_data() {
        QTest::addColumn<bool>("signUp");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refusal");  // empty: the request goes out
        QTest::addRow("sign in, empty") << false << "" << "Enter your password to sign in.";
        QTest::addRow("sign in, one character") << false << "x" << "";
        QTest::addRow("sign up, 7 characters") << true << "abcdefg" << "Use at least 8 characters for your password.";
        QTest::addRow("sign up, 8 characters") << true << "abcdefgh" << "";
        QTest::addRow("sign up, blanks count and are sent") << true << " abc de " << "";
    }
    void passwordRules() {
        QFETCH(bool, signUp);
        QFETCH(QString, password);
        QFETCH(QString, refusal);
        Screen s;
        const QString path = signUp ? QStringLiteral("/auth/v1/signup") : QStringLiteral("/auth/v1/token");
        s.backend.server().serve(path, AuthTestBackend::authError(400, QStringLiteral("Invalid login credentials")));
        if (signUp) s.chooseMode(1);
        s.email()->setText(QStringLiteral("  learner@example.com "));
        s.password()->setText(password);
        QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
        if (!refusal.isEmpty()) {
            QTRY_COMPARE(s.messages(), QStringList{refusal});
            QCOMPARE(s.backend.server().requestCount(), 0);
            return;
        }
        QTRY_COMPARE(s.backend.server().requestsTo(path).size(), 1);
        const Json body = s.lastBody(path);
        QCOMPARE(json::text(json::at(body, "email")).value_or(QString()), QStringLiteral("learner@example.com"));
        QCOMPARE(json::text(json::at(body, "password")).value_or(QString()), password);
        QVERIFY(s.messages().isEmpty());
        QTRY_VERIFY(!s.backend.auth().isLoading());
    }

    void backendRefusalShowsInTheErrorLineAndKeepsFields() {
        Screen s;
        s.backend.server().enqueue(QStringLiteral("/auth/v1/token"),
                                   AuthTestBackend::authError(400, QStringLiteral("Invalid login credentials")));
        s.email()->setText(QStringLiteral("learner@example.com"));
        s.password()->setText(QStringLiteral("wrong-password"));
        auto* card = s.find<QWidget>("signIn.card");
        QCoreApplication::processEvents();
        const int cardTop = card->mapTo(&s.screen, QPoint(0, 0)).y();
        QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(s.backend.auth().errorMessage().has_value());
        s.screen.flushRefresh();
        QCOMPARE(s.errorLine()->text(), QStringLiteral("Invalid login credentials"));
        // The line grows the card downwards; the card itself does not move.
        QCoreApplication::processEvents();
        QCOMPARE(card->mapTo(&s.screen, QPoint(0, 0)).y(), cardTop);
        QVERIFY(s.errorLine()->isVisible());
        QVERIFY(!s.infoLine()->isVisible());
        QCOMPARE(s.email()->text(), QStringLiteral("learner@example.com"));
        QCOMPARE(s.password()->text(), QStringLiteral("wrong-password"));

        // Switching the mode removes the line but keeps what was typed.
        s.chooseMode(1);
        s.screen.flushRefresh();
        QVERIFY(!s.errorLine()->isVisible());
        QCOMPARE(s.button("signIn.primaryButton")->text(), QStringLiteral("Create account"));
        QCOMPARE(s.email()->text(), QStringLiteral("learner@example.com"));
        QCOMPARE(s.password()->text(), QStringLiteral("wrong-password"));
    }

    // An error line appearing under the fields never moves the card sideways, also in a window too
    // short for the card (where the page starts to scroll) and in the compact width.
    // Down to a 360 px window the column shrinks with it: the card keeps 24 px at either side,
    // and every button of the card is shown whole with its text, in the theme and typefaces the
    // application runs with (the two side by side as wide as each other). A label wider than its
    // button wraps onto more lines, each drawn inside the room the style keeps for the label; no
    // ink of it falls in the room the style keeps inside the button's border, where a cut label
    // would run; the mode switch's labels are whole
    // and centred too. Also in a window as short as the application's, where the page scrolls.
    void narrowWindowShowsTheWholeCard_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        for (const int width : {360, 393, 420}) {
            QTest::addRow("%d px", width) << width << 1200;
            QTest::addRow("%d px, 760 high", width) << width << 760;
        }
    }
    void narrowWindowShowsTheWholeCard() {
        QFETCH(int, width);
        QFETCH(int, height);
        Screen s(true);
        s.screen.resize(width, height);
        s.settle();
        auto* card = s.find<QWidget>("signIn.card");
        const QRect placed(card->mapTo(&s.screen, QPoint(0, 0)), card->size());
        QCOMPARE(placed.left(), 24);
        QCOMPARE(width - 1 - placed.right(), 24);
        const QStringList names{"signIn.demoButton", "signIn.primaryButton", "signIn.magicLinkButton", "signIn.resetButton",
                                "signIn.googleButton", "signIn.appleButton"};
        const QStringList labels{"Continue as demo user", "Sign in", "Email magic link", "Reset password",
                                 "Continue with Google (soon)", "Continue with Apple (soon)"};
        for (qsizetype n = 0; n < names.size(); ++n) {
            QPushButton* b = s.button(names[n].toLatin1().constData());
            const QString name = names[n];
            const QRect at(b->mapTo(card, QPoint(0, 0)), b->size());
            QVERIFY2(card->rect().contains(at), qPrintable(name));
            QCOMPARE(b->text().split(QLatin1Char('\n')).join(QLatin1Char(' ')), labels[n]);
            // Every line of it is drawn inside the room the style keeps for the label (a button
            // too low for its lines would cut the last of them).
            QStyleOptionButton option;
            option.initFrom(b);
            const QRectF room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
            const QList<DrawnText> lines = drawnTexts(b);
            QCOMPARE(lines.size(), b->text().count(QLatin1Char('\n')) + 1);
            for (const DrawnText& line : lines)
                QVERIFY2(room.contains(line.box), qPrintable(QStringLiteral("%1: \"%2\" drawn at %3,%4 %5x%6, the label's room %7,%8 %9x%10")
                                                                 .arg(name, line.text).arg(line.box.x()).arg(line.box.y()).arg(line.box.width())
                                                                 .arg(line.box.height()).arg(room.x()).arg(room.y()).arg(room.width()).arg(room.height())));
            // Its lines fit the button less its padding (10 px of it checked at each side).
            const QImage shot = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const qreal ratio = shot.width() / qreal(b->width());
            for (int y = shot.height() / 3; y < 2 * shot.height() / 3; ++y) {
                const QColor ground = shot.pixelColor(int(3 * ratio), y);
                for (int x = int(3 * ratio); x < int(13 * ratio); ++x) {
                    for (const int column : {x, shot.width() - 1 - x}) {
                        const QColor c = shot.pixelColor(column, y);
                        const int off = std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) + std::abs(c.blue() - ground.blue());
                        QVERIFY2(off <= 24, qPrintable(QStringLiteral("%1 (%2 px wide, \"%3\"): ink at %4,%5")
                                                            .arg(name).arg(b->width()).arg(b->text()).arg(column).arg(y)));
                    }
                }
            }
        }
        // An odd width left for the two leaves one of them a pixel wider.
        QVERIFY(std::abs(s.button("signIn.magicLinkButton")->width() - s.button("signIn.resetButton")->width()) <= 1);
        // The mode switch gives up padding before it cuts a label: each is drawn whole, amid its segment.
        auto* mode = s.find<SegmentedButton>("signIn.mode");
        const QList<DrawnText> drawn = drawnTexts(mode);
        QCOMPARE(drawn.size(), mode->count());
        for (int i = 0; i < mode->count(); ++i) {
            QCOMPARE(drawn[i].text, mode->label(i));
            const QRect segment = mode->segmentRect(i);
            const double before = drawn[i].box.left() - segment.left(), after = segment.left() + segment.width() - drawn[i].box.right();
            QVERIFY2(std::abs(before - after) <= 2, qPrintable(QStringLiteral("%1: %2 px before, %3 after").arg(drawn[i].text).arg(before).arg(after)));
        }
    }

    void errorLineKeepsTheCardInPlace_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("error");
        const QString shortError = QStringLiteral("Invalid login credentials");
        const QString longError = QStringLiteral("Email not confirmed. Open the confirmation link we sent to your inbox, "
                                                 "then sign in again with the same email and password.");
        for (const auto& [name, size] : {std::pair{"wide, tall", QSize(1280, 1000)}, std::pair{"wide, short", QSize(1280, 720)},
                                         std::pair{"compact", QSize(420, 1000)}, std::pair{"compact, short", QSize(400, 640)}}) {
            QTest::addRow("%s, short error", name) << size << shortError;
            QTest::addRow("%s, long error", name) << size << longError;
        }
    }
    void errorLineKeepsTheCardInPlace() {
        QFETCH(QSize, size);
        QFETCH(QString, error);
        Screen s;
        s.screen.resize(size);
        s.backend.server().enqueue(QStringLiteral("/auth/v1/token"), AuthTestBackend::authError(400, error));
        s.email()->setText(QStringLiteral("learner@example.com"));
        s.password()->setText(QStringLiteral("wrong-password"));
        auto* card = s.find<QWidget>("signIn.card");
        QCoreApplication::processEvents();
        const auto place = [&] { return QRect(card->mapTo(&s.screen, QPoint(0, 0)), card->size()); };
        const QRect before = place();
        QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(s.backend.auth().errorMessage().has_value());
        s.screen.flushRefresh();
        QCoreApplication::processEvents();
        QVERIFY(s.errorLine()->isVisible());
        const QRect after = place();
        QCOMPARE(after.left(), before.left());
        QCOMPARE(after.width(), before.width());
        // The page scrolls only when the card with its line does not fit the window.
        auto* scroll = s.find<QScrollArea>("signIn.scroll");
        const bool fits = after.height() <= scroll->viewport()->height();
        QCOMPARE(scroll->verticalScrollBar()->isVisible(), !fits);
    }

    // A refused sign-in adds no scroll bar to a window that holds the card with its error line,
    // also where the line takes the space the page keeps around the card: the card then shows
    // whole. A window shorter than the card still scrolls.
    void refusedSignInScrollsOnlyWhenTheCardDoesNotFit_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("spare");  // the window's height less the card's with its line
        QTest::addColumn<bool>("scrolls");
        for (const auto& [name, width] : {std::pair{"compact", 420}, std::pair{"wide", 1400}}) {
            QTest::addRow("%s, room to spare", name) << width << 120 << false;
            QTest::addRow("%s, the line takes the space around the card", name) << width << 58 << false;
            QTest::addRow("%s, the card just fits", name) << width << 0 << false;
            QTest::addRow("%s, the card is taller than the window", name) << width << -40 << true;
        }
    }
    void refusedSignInScrollsOnlyWhenTheCardDoesNotFit() {
        QFETCH(int, width);
        QFETCH(int, spare);
        QFETCH(bool, scrolls);
        const auto refuse = [](Screen& s) {
            s.backend.server().enqueue(QStringLiteral("/auth/v1/token"),
                                       AuthTestBackend::authError(400, QStringLiteral("Invalid login credentials")));
            s.email()->setText(QStringLiteral("learner@example.com"));
            s.password()->setText(QStringLiteral("wrong-password"));
            QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
            QTRY_VERIFY(s.backend.auth().errorMessage().has_value());
            s.screen.flushRefresh();
            QCoreApplication::processEvents();
        };
        // The card's height with its error line, in a window tall enough for anything.
        int cardHeight = 0;
        {
            Screen measure;
            measure.screen.resize(width, 2000);
            refuse(measure);
            QVERIFY(measure.errorLine()->isVisible());
            cardHeight = measure.find<QWidget>("signIn.card")->height();
        }
        Screen s;
        s.screen.resize(width, cardHeight + spare);
        QCoreApplication::processEvents();
        auto* scroll = s.find<QScrollArea>("signIn.scroll");
        auto* card = s.find<QWidget>("signIn.card");
        // Without the line the card is shorter: it fits wherever it fits with the line.
        if (!scrolls) QVERIFY(!scroll->verticalScrollBar()->isVisible());
        refuse(s);
        QCOMPARE(card->height(), cardHeight);
        QCOMPARE(scroll->verticalScrollBar()->isVisible(), scrolls);
        if (!scrolls) {
            QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
            const QRect shown(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown),
                     qPrintable(QStringLiteral("card %1,%2 %3x%4 in %5 px").arg(shown.x()).arg(shown.y()).arg(shown.width())
                                    .arg(shown.height()).arg(scroll->viewport()->height())));
            // Where the line took the page's space, what is left is shared above and below.
            const int above = shown.top();
            const int below = scroll->viewport()->height() - shown.bottom() - 1;
            if (spare < 64) QVERIFY2(std::abs(above - below) <= 1, qPrintable(QStringLiteral("%1 above, %2 below").arg(above).arg(below)));
        }
    }



    void outcomesShowInTheInformationLine_data() {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<bool>("signUp");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("info");
        QTest::addRow("account created") << "signIn.primaryButton" << true << "/auth/v1/signup"
                                         << "Check your inbox to confirm your email.";
        QTest::addRow("magic link") << "signIn.magicLinkButton" << false << "/auth/v1/otp"
                                    << "Magic link sent. Check your email to continue.";
        QTest::addRow("reset") << "signIn.resetButton" << false << "/auth/v1/recover" << "Password reset email sent.";
    }
    void outcomesShowInTheInformationLine() {
        QFETCH(QString, buttonName);
        QFETCH(bool, signUp);
        QFETCH(QString, path);
        QFETCH(QString, info);
        Screen s;
        // The service confirms new accounts by e-mail: the sign-up answer is the user without a session.
        s.backend.server().serve(path, AuthTestBackend::jsonReply(AuthTestBackend::userRecord("u-9", "new@example.com", "free")));
        if (signUp) s.chooseMode(1);
        s.email()->setText(QStringLiteral("new@example.com"));
        s.password()->setText(QStringLiteral("long enough"));
        QTest::mouseClick(s.button(buttonName.toLatin1().constData()), Qt::LeftButton);
        QTRY_COMPARE(s.backend.auth().infoMessage().value_or(QString()), info);
        s.screen.flushRefresh();
        QCOMPARE(s.infoLine()->text(), info);
        QVERIFY(s.infoLine()->isVisible());
        QVERIFY(!s.errorLine()->isVisible());
        QCOMPARE(json::text(json::at(s.lastBody(path), "email")).value_or(QString()), QStringLiteral("new@example.com"));
    }

    void actionsAreDisabledWhileAnOperationRuns() {
        Screen s;
        FakeReply slow = AuthTestBackend::authError(400, QStringLiteral("Invalid login credentials"));
        slow.delayMs = 400;
        s.backend.server().enqueue(QStringLiteral("/auth/v1/token"), slow);
        s.email()->setText(QStringLiteral("learner@example.com"));
        s.password()->setText(QStringLiteral("pw"));
        QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(s.backend.auth().isLoading());
        s.screen.flushRefresh();
        for (const char* name : {"signIn.primaryButton", "signIn.magicLinkButton", "signIn.resetButton"}) {
            QVERIFY2(!s.button(name)->isEnabled(), name);
        }
        QVERIFY(s.email()->isEnabled());
        QVERIFY(s.password()->isEnabled());
        // A second press while loading sends nothing more.
        QTest::mouseClick(s.button("signIn.primaryButton"), Qt::LeftButton);
        QTRY_VERIFY(!s.backend.auth().isLoading());
        s.screen.flushRefresh();
        QVERIFY(s.button("signIn.primaryButton")->isEnabled());
        QCOMPARE(s.backend.server().requestsTo(QStringLiteral("/auth/v1/token")).size(), 1);
    }

    void comingSoonButtonsNeverReact() {
        Screen s;
        for (const char* name : {"signIn.googleButton", "signIn.appleButton"}) {
            QVERIFY2(!s.button(name)->isEnabled(), name);
        }
        s.email()->setText(QStringLiteral("learner@example.com"));
        s.chooseMode(1);
        s.chooseMode(0);
        for (const char* name : {"signIn.googleButton", "signIn.appleButton"}) {
            QVERIFY2(!s.button(name)->isEnabled(), name);
        }
    }

    void passwordVisibilityToggles() {
        Screen s;
        QCOMPARE(s.password()->echoMode(), QLineEdit::Password);
        auto* toggle = s.screen.findChild<QAction*>(QStringLiteral("signIn.togglePassword"));
        QVERIFY(toggle);
        toggle->trigger();
        QCOMPARE(s.password()->echoMode(), QLineEdit::Normal);
        toggle->trigger();
        QCOMPARE(s.password()->echoMode(), QLineEdit::Password);
    }

    void demoButtonOnlyInDemoBuilds() {
        {
            Screen s(false);
            QVERIFY(!s.screen.findChild<QPushButton*>(QStringLiteral("signIn.demoButton")));
            QVERIFY(!s.screen.findChild<QLabel*>(QStringLiteral("signIn.demoHint")));
        }
        Screen s(true);
        QCOMPARE(s.find<QLabel>("signIn.demoHint")->text(), QStringLiteral("Or sign up with a new account"));
        // The demo account comes from the configuration, never from the fields.
        s.email()->setText(QStringLiteral("typed@example.com"));
        QTest::mouseClick(s.button("signIn.demoButton"), Qt::LeftButton);
        QTRY_COMPARE(s.backend.auth().errorMessage().value_or(QString()), QStringLiteral("Demo credentials are not configured."));
        QCOMPARE(s.backend.server().requestCount(), 0);

        ApiConfig::setValues({{QStringLiteral("DEMO_EMAIL"), QStringLiteral(" demo@tivorn.test ")},
                              {QStringLiteral("DEMO_PASSWORD"), QStringLiteral("demo-pass")}});
        s.backend.server().enqueue(QStringLiteral("/auth/v1/token"),
                                   AuthTestBackend::session(AuthTestBackend::userRecord("u-demo", "demo@tivorn.test", "free")));
        QTest::mouseClick(s.button("signIn.demoButton"), Qt::LeftButton);
        QTRY_VERIFY(s.backend.auth().user().has_value());
        const Json body = s.lastBody(QStringLiteral("/auth/v1/token"));
        QCOMPARE(json::text(json::at(body, "email")).value_or(QString()), QStringLiteral("demo@tivorn.test"));
        QCOMPARE(json::text(json::at(body, "password")).value_or(QString()), QStringLiteral("demo-pass"));
    }
};

TIVORN_TEST_MAIN(TestSignIn)
#include "test_sign_in.moc"
