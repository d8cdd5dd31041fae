#include "screens/sign_in_screen.h"

#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/card.h"
#include "uikit/clamped_label.h"
#include "uikit/floating_label.h"
#include "uikit/icons.h"
#include "uikit/page.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/theme_applier.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"
#include "widgets/backdrop.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

constexpr int kColumnMargin = 24;
// The space above and below the card in a window that has room for it.
constexpr int kColumnVerticalMargin = 32;

// A card button whose label wraps onto more lines when the button is narrower than its text (a
// 360 px window leaves the two buttons side by side about 126 px each, less their padding), and
// which grows in height for them: its text is never cut. text() is the label as shown (its lines
// joined by line feeds); fullText() the whole label.
class WrapButton final : public QPushButton {
public:
    WrapButton(const QString& text, QWidget* parent) : QPushButton(text, parent), m_full(text) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setAccessibleName(text);
    }

    const QString& fullText() const { return m_full; }
    void setFullText(const QString& text) {
        if (text == m_full) return;
        m_full = text;
        setAccessibleName(text);
        rewrap();
    }

    // The least width that shows every word whole (the longest of them on a line of its own).
    int leastWidth() const {
        int longest = 0;
        for (const QString& word : m_full.split(QLatin1Char(' '), Qt::SkipEmptyParts)) longest = std::max(longest, fontMetrics().horizontalAdvance(word));
        return longest + overhead() + 2;
    }

protected:
    bool event(QEvent* event) override {
        const bool result = QPushButton::event(event);
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::Polish:
            rewrap();
            break;
        default:
            break;
        }
        return result;
    }

private:
    // What the button keeps beside its text: border, padding, and the icon with its gap.
    int overhead() const {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.rect = QRect(0, 0, 1000, 100);
        const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
        const int iconRoom = icon().isNull() ? 0 : iconSize().width() + 4;
        return 1000 - contents.width() + iconRoom;
    }

    void rewrap() {
        if (m_wrapping) return;
        m_wrapping = true;
        ensurePolished();
        const int room = width() - overhead() - 2;
        QString shown = m_full;
        if (room > 0 && fontMetrics().horizontalAdvance(m_full) > room)
            shown = clamped_text::wrapLines(m_full, font(), room, INT_MAX).join(QLatin1Char('\n'));
        if (shown != text()) setText(shown);
        const int height = std::max(kButtonHeight, sizeHint().height());
        if (height != minimumHeight()) setFixedHeight(height);
        m_wrapping = false;
    }

    static constexpr int kButtonHeight = 44;
    QString m_full;
    bool m_wrapping = false;
};

QPushButton* button(const QString& text, const char* variant, const QString& name, QWidget* parent) {
    auto* b = new WrapButton(text, parent);
    b->setObjectName(name);
    b->setProperty(ButtonVariant::kProperty, variant);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedHeight(44);
    return b;
}

void setButtonText(QPushButton* b, const QString& text) {
    if (auto* wrapping = dynamic_cast<WrapButton*>(b)) wrapping->setFullText(text);
    else b->setText(text);
}

// The card's buttons ask for no more width than their longest word takes, so the card shrinks
// with a narrow window (360 px) and still shows each button's text whole, on more lines where
// needed; "Email magic link" and "Reset password" ask for the wider of the two, being as wide as
// each other.
void fitButtonsToNarrowWindows(QWidget* card) {
    int pair = 0;
    for (auto* b : card->findChildren<WrapButton*>(Qt::FindDirectChildrenOnly)) {
        b->ensurePolished();
        const int needed = b->leastWidth();
        b->setMinimumWidth(needed);
        if (b->objectName() == QLatin1String("signIn.magicLinkButton") || b->objectName() == QLatin1String("signIn.resetButton"))
            pair = std::max(pair, needed);
    }
    for (const char* name : {"signIn.magicLinkButton", "signIn.resetButton"}) {
        if (auto* b = card->findChild<QPushButton*>(QLatin1String(name))) b->setMinimumWidth(pair);
    }
}

// A thin rule in the line colour, for the "or" divider.
class Rule final : public QWidget {
public:
    explicit Rule(QWidget* parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), AppPaletteContext::palette(this).line);
    }
};

// The page scrolls when the window is too short for the card.
class PageScroll final : public QScrollArea {
public:
    explicit PageScroll(QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
    }
};

}  // namespace

AuthScreen::AuthScreen(AuthController* auth, bool demoBuild, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_demoBuild(demoBuild) {
    setObjectName(QStringLiteral("signIn"));
    Page::mark(this);
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });

    auto* backdrop = new AppBackdrop(this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new PageScroll(this);
    stack->addWidget(scroll);
    backdrop->lower();
    m_backdrop = backdrop;

    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("signIn.column"));
    column->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(kColumnMargin, kColumnVerticalMargin, kColumnMargin, kColumnVerticalMargin);
    m_column = v;
    m_topSpace = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    v->addItem(m_topSpace);
    // The card takes the width up to its maximum; what is left goes to both sides equally.
    auto* row = new QHBoxLayout;
    row->addStretch();
    QWidget* card = buildCard();
    m_card = card;
    m_scroll = scroll;
    scroll->viewport()->installEventFilter(this);
    scroll->verticalScrollBar()->installEventFilter(this);
    card->installEventFilter(this);
    row->addWidget(card, 1);
    row->addStretch();
    v->addLayout(row);
    v->addStretch(1);
    scroll->setWidget(column);
    // The backdrop shows through the scrolling column.
    scroll->setObjectName(QStringLiteral("signIn.scroll"));
    scroll->setStyleSheet(QStringLiteral("QScrollArea#signIn\\.scroll, QWidget#qt_scrollarea_viewport, QWidget#signIn\\.column "
                                         "{ background: transparent; border: none; }"));

    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    refresh();
}

AuthScreen::~AuthScreen() { m_lifetime.end(); }

QWidget* AuthScreen::buildCard() {
    auto* card = new Card;
    card->setObjectName(QStringLiteral("signIn.card"));
    card->setBorder(true);
    card->setSurfaceOpacity(0.92);
    card->setRadius(24);
    card->setShadow(BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette().shadow, 0.08), QPointF(0, 12), 20, 0});
    card->setMaximumWidth(kCardMaxWidth);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(0);

    auto* title = new ToneLabel(QStringLiteral("Welcome to Tivorn"), AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, card);
    title->setObjectName(QStringLiteral("signIn.title"));
    title->setWordWrap(true);
    v->addWidget(title);
    v->addSpacing(6);
    auto* subtitle = new ToneLabel(QStringLiteral("Sign in to sync decks and unlock cloud features."), AppTheme::type().bodyMedium,
                                   &AppPalette::ink, 0.6, card);
    subtitle->setWordWrap(true);
    v->addWidget(subtitle);
    v->addSpacing(20);

    if (m_demoBuild) {
        m_demo = button(QStringLiteral("Continue as demo user"), ButtonVariant::kFilled, QStringLiteral("signIn.demoButton"), card);
        setThemedIcon(m_demo, [](const AppPalette& pal) {
            return Icons::icon(QStringLiteral("bolt"), AppTheme::build(pal, pal.canvas.lightness() < 128).filledButton().foreground, 18);
        });
        v->addWidget(m_demo);
        v->addSpacing(8);
        auto* orSignUp = new ToneLabel(QStringLiteral("Or sign up with a new account"), AppTheme::type().bodySmall, &AppPalette::ink,
                                       0.6, card);
        orSignUp->setObjectName(QStringLiteral("signIn.demoHint"));
        v->addWidget(orSignUp);
        v->addSpacing(16);
        connect(m_demo, &QPushButton::clicked, this, [this] { detach(handleDemo(), "demo sign-in"); });
    }

    m_modeSwitch = new SegmentedButton({{QStringLiteral("Sign in"), {}}, {QStringLiteral("Create account"), {}}}, card);
    m_modeSwitch->setObjectName(QStringLiteral("signIn.mode"));
    m_modeSwitch->setFont(AppTheme::type().labelLarge.withWeight(600).font());
    v->addWidget(m_modeSwitch);
    v->addSpacing(16);
    connect(m_modeSwitch, &SegmentedButton::segmentChosen, this,
            [this](int index) { setMode(index == 0 ? Mode::signIn : Mode::signUp); });

    v->addSpacing(FloatingLabel::kRoomAbove);
    m_email = new QLineEdit(card);
    m_email->setObjectName(QStringLiteral("signIn.email"));
    m_email->setPlaceholderText(QStringLiteral("you@example.com"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    FloatingLabel::attach(m_email, QStringLiteral("Email"));
    v->addWidget(m_email);
    v->addSpacing(12 + FloatingLabel::kRoomAbove);

    m_password = new QLineEdit(card);
    m_password->setObjectName(QStringLiteral("signIn.password"));
    m_password->setEchoMode(QLineEdit::Password);
    FloatingLabel::attach(m_password, QStringLiteral("Password"));
    // The mask is "•" whatever the platform's style would pick.
    m_password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    m_visibility = m_password->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_visibility->setObjectName(QStringLiteral("signIn.togglePassword"));
    connect(m_visibility, &QAction::triggered, this, &AuthScreen::togglePasswordVisibility);
    // Enter in either field does what the primary button does, an empty form included.
    for (QLineEdit* field : {m_email, m_password}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (m_primary->isEnabled()) detach(handlePrimary(), "sign-in");
        });
    }
    v->addWidget(m_password);
    v->addSpacing(12);

    m_error = new ToneLabel({}, AppTheme::type().bodySmall.withWeight(600), &AppPalette::coral, 1.0, card);
    m_error->setObjectName(QStringLiteral("signIn.error"));
    m_error->setWordWrap(true);
    v->addWidget(m_error);
    m_info = new ToneLabel({}, AppTheme::type().bodySmall.withWeight(600), &AppPalette::teal, 1.0, card);
    m_info->setObjectName(QStringLiteral("signIn.info"));
    m_info->setWordWrap(true);
    v->addWidget(m_info);
    v->addSpacing(4);

    m_primary = button(QStringLiteral("Sign in"), ButtonVariant::kFilled, QStringLiteral("signIn.primaryButton"), card);
    v->addWidget(m_primary);
    v->addSpacing(12);
    connect(m_primary, &QPushButton::clicked, this, [this] { detach(handlePrimary(), "sign-in"); });

    auto* pair = new QHBoxLayout;
    pair->setSpacing(12);
    m_magicLink = button(QStringLiteral("Email magic link"), ButtonVariant::kOutlined, QStringLiteral("signIn.magicLinkButton"), card);
    m_reset = button(QStringLiteral("Reset password"), ButtonVariant::kText, QStringLiteral("signIn.resetButton"), card);
    // Equal widths whatever their texts: the row's width is shared out by the stretch alone.
    for (QPushButton* b : {m_magicLink, m_reset}) pair->addWidget(b, 1);
    v->addLayout(pair);
    connect(m_magicLink, &QPushButton::clicked, this, [this] { detach(handleMagicLink(), "magic link"); });
    connect(m_reset, &QPushButton::clicked, this, [this] { detach(handleReset(), "password reset"); });
    v->addSpacing(16);

    auto* divider = new QHBoxLayout;
    divider->setSpacing(12);
    divider->addWidget(new Rule(card), 1, Qt::AlignVCenter);
    auto* orLabel = new ToneLabel(QStringLiteral("or"), AppTheme::type().bodySmall, &AppPalette::ink, 1.0, card);
    orLabel->setObjectName(QStringLiteral("signIn.or"));
    divider->addWidget(orLabel);
    divider->addWidget(new Rule(card), 1, Qt::AlignVCenter);
    v->addLayout(divider);
    v->addSpacing(16);

    auto* google = button(QStringLiteral("Continue with Google (soon)"), ButtonVariant::kOutlined,
                          QStringLiteral("signIn.googleButton"), card);
    google->setIcon(Icons::icon(QStringLiteral("account_circle"), AppPalette::withOpacity(AppPaletteContext::palette().ink, 0.38), 18));
    google->setEnabled(false);
    v->addWidget(google);
    v->addSpacing(10);
    auto* apple = button(QStringLiteral("Continue with Apple (soon)"), ButtonVariant::kOutlined,
                         QStringLiteral("signIn.appleButton"), card);
    apple->setIcon(Icons::icon(QStringLiteral("apple"), AppPalette::withOpacity(AppPaletteContext::palette().ink, 0.38), 18));
    apple->setEnabled(false);
    v->addWidget(apple);
    fitButtonsToNarrowWindows(card);
    return card;
}

void AuthScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The backdrop fills the page behind the scrolling column.
    m_backdrop->setGeometry(rect());
    recentre();
}

bool AuthScreen::eventFilter(QObject* watched, QEvent* event) {
    // The column's viewport takes its size after the page's own resize.
    if (event->type() == QEvent::Resize && m_scroll && (watched == m_scroll->viewport() || watched == m_card)) recentre();
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && m_scroll && watched == m_scroll->verticalScrollBar())
        keepColumnCentred();
    return QWidget::eventFilter(watched, event);
}

void AuthScreen::recentre() {
    if (!m_card || !m_scroll) return;
    // Measured on the laid-out card: its height less the message lines it shows now.
    int base = m_card->height();
    for (QLabel* message : {static_cast<QLabel*>(m_error), static_cast<QLabel*>(m_info)}) {
        if (message->isVisibleTo(m_card)) base -= message->height();
    }
    // The space above and below the card gives way before the page scrolls: a card the window
    // holds is shown whole without a scroll bar, however little room is left around it.
    const int height = m_scroll->viewport()->height();
    const int margin = std::clamp((height - m_card->height()) / 2, 0, kColumnVerticalMargin);
    const int room = height - 2 * margin;
    // A message line grows the card downwards from where it was; where the page has no room left
    // under it, the card moves up instead, and the page scrolls only when the card is taller than
    // the window.
    const int top = std::max(0, std::min((room - base) / 2, room - m_card->height()));
    const QMargins m = m_column->contentsMargins();
    if (m_topSpace->sizeHint().height() == top && m.top() == margin && m.bottom() == margin) return;
    m_column->setContentsMargins(m.left(), margin, m.right(), margin);
    m_topSpace->changeSize(0, top, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_scroll->widget()->layout()->invalidate();
}

// The scroll bar appears when the card grows past the window (an error line under the fields) and
// takes its width from the column's right side: the right margin gives that width back, so the
// card stays where it was instead of jumping sideways.
void AuthScreen::keepColumnCentred() {
    QScrollBar* bar = m_scroll->verticalScrollBar();
    const int taken = bar->isVisibleTo(m_scroll) ? bar->sizeHint().width() : 0;
    const QMargins m = m_column->contentsMargins();
    m_column->setContentsMargins(m.left(), m.top(), std::max(0, kColumnMargin - taken), m.bottom());
}

void AuthScreen::flushRefresh() { m_refresh->flush(); }

void AuthScreen::refresh() {
    const bool busy = m_auth->isLoading();
    setButtonText(m_primary, m_mode == Mode::signIn ? QStringLiteral("Sign in") : QStringLiteral("Create account"));
    m_primary->setEnabled(!busy);
    m_magicLink->setEnabled(!busy);
    m_reset->setEnabled(!busy);
    if (m_demo) m_demo->setEnabled(!busy);
    m_modeSwitch->setSelectedIndex(m_mode == Mode::signIn ? 0 : 1);

    const auto& error = m_auth->errorMessage();
    m_error->setFullText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    const auto& info = m_auth->infoMessage();
    m_info->setFullText(info.value_or(QString()));
    m_info->setVisible(info.has_value());

    m_password->setEchoMode(m_showPassword ? QLineEdit::Normal : QLineEdit::Password);
    m_visibility->setIcon(Icons::icon(m_showPassword ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                                      AppPalette::withOpacity(AppPaletteContext::palette(this).ink, 0.7), 20));
    // Named for assistive tools on the button the field made for it; the action keeps no text, so
    // no tooltip shows.
    const QString name = m_showPassword ? QStringLiteral("Hide password") : QStringLiteral("Show password");
    for (QObject* shown : m_visibility->associatedObjects()) {
        if (auto* button = qobject_cast<QWidget*>(shown); button && button != m_password) button->setAccessibleName(name);
    }
}

void AuthScreen::setMode(Mode mode) {
    m_mode = mode;
    refresh();
    m_auth->clearMessages();
}

void AuthScreen::togglePasswordVisibility() {
    m_showPassword = !m_showPassword;
    refresh();
}

void AuthScreen::dropFieldFocus() {
    m_email->clearFocus();
    m_password->clearFocus();
}

void AuthScreen::showMessage(const QString& text) { SnackbarHost::of(this)->showMessage(text); }

QCoro::Task<> AuthScreen::handlePrimary() {
    const QString email = m_email->text().trimmed();
    // A form refused for an empty field puts the keyboard in it, so the next keys typed fill it.
    if (email.isEmpty()) {
        showMessage(QStringLiteral("Enter your email to continue."));
        m_email->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    const QString password = m_password->text();
    if (m_mode == Mode::signIn && password.isEmpty()) {
        showMessage(QStringLiteral("Enter your password to sign in."));
        m_password->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    if (m_mode == Mode::signUp && password.size() < kMinPasswordLength) {
        showMessage(QStringLiteral("Use at least 8 characters for your password."));
        m_password->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    dropFieldFocus();
    auto alive = m_lifetime.guard();
    AuthController* auth = m_auth;
    if (m_mode == Mode::signIn) {
        co_await auth->signInWithPassword(email, password);
    } else {
        co_await auth->signUp(email, password);
    }
    // Refused: the keyboard goes back to the password field for the next try (a signed-in user
    // leaves this screen instead).
    if (alive && !auth->user() && auth->errorMessage() && isVisible()) m_password->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<> AuthScreen::handleMagicLink() {
    const QString email = m_email->text().trimmed();
    if (email.isEmpty()) {
        showMessage(QStringLiteral("Enter your email to send a magic link."));
        m_email->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    dropFieldFocus();
    AuthController* auth = m_auth;
    co_await auth->sendMagicLink(email);
}

QCoro::Task<> AuthScreen::handleReset() {
    const QString email = m_email->text().trimmed();
    if (email.isEmpty()) {
        showMessage(QStringLiteral("Enter your email to reset your password."));
        m_email->setFocus(Qt::OtherFocusReason);
        co_return;
    }
    dropFieldFocus();
    AuthController* auth = m_auth;
    co_await auth->sendPasswordReset(email);
}

QCoro::Task<> AuthScreen::handleDemo() {
    dropFieldFocus();
    AuthController* auth = m_auth;
    co_await auth->signInDemo();
}
