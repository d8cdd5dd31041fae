/*
 * Builds the cards of the settings tab, from small shared helpers for switches, buttons and
 * labelled rows plus a self-painted pill with an optional spinner. Data goes down through the
 * setters, which write straight into the child widgets, and user actions come back up as signals
 * that a card emits without applying anything itself. Switches are set with their signals blocked,
 * so showing a stored value is not mistaken for a click. Each constructor names its card before
 * adding rows, because row names are derived from the card's name. The account card differs in
 * that it pulls from its controller whenever its refresh runs.
 */
#include "screens/settings/settings_sections.h"

#include "models/account_settings_rules.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "theme/theme_controller.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QKeyEvent>
#include <QPainterPath>
#include <QStyleOptionSlider>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

// The switch has no parent here; callers hand it to a row or a layout. The object name is what
// tells one switch from another when looking a widget up.
ToggleSwitch* makeSwitch(const QString& name) {
    auto* s = new ToggleSwitch;
    s->setObjectName(name);
    return s;
}

QPushButton* outlined(const QString& text, const QString& name) {
    auto* b = themedButton(text, ButtonVariant::kOutlined, name);
    return b;
}

// A row of the card, named "<card>.row.<key>".
IconRow* settingRow(SectionCard* card, const QString& icon, const QString& title, const QString& subtitle, QWidget* control,
                    int spacingBefore, const char* key) {
    auto* row = new IconRow(IconRow::Kind::Setting, icon, title, subtitle, control, card);
    // The card's object name is read now, not later, so the card must be named before its first
    // row is added. With the card "settings.ai" and the key "text" the row becomes
    // "settings.ai.row.text". Some callers replace this name afterwards with a shorter one.
    row->setObjectName(card->objectName() + QStringLiteral(".row.") + QLatin1String(key));
    // The gap is its own layout item placed before the row, and the first item of a card never
    // gets one. So a row passed 12 starts at the top if the card is empty and 12 px below its
    // predecessor otherwise.
    if (card->content()->count() > 0 && spacingBefore > 0) card->content()->addSpacing(spacingBefore);
    card->content()->addWidget(row);
    return row;
}

// Sets a switch without it announcing the change as the user's.
void place(ToggleSwitch* s, bool on) {
    // The blocker lasts until the function returns and silences the switch completely. Without it,
    // setChecked could emit toggled, which the cards forward as their own change signals, and a
    // value coming from the screen would go back to it as a user's choice.
    const QSignalBlocker block(s);
    s->setChecked(on);
}

}  // namespace

// ---- Pill -------------------------------------------------------------------------------------------

Pill::Pill(Look look, QWidget* parent) : QWidget(parent), m_look(look), m_spin(new QVariantAnimation(this)) {
    // Qt paints no background for this widget, so the area outside the rounded ends shows whatever
    // lies behind the pill.
    setAttribute(Qt::WA_NoSystemBackground);
    setFont(AppTheme::type().labelLarge.withWeight(look == Look::Role ? 600 : 700).font());
    // One turn takes 1000 ms and repeats until stopped. The end value of 360 degrees is the same
    // angle as 0, so the jump back at each loop is not visible.
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1000);
    m_spin->setLoopCount(-1);
    // Each animation step stores the angle and asks for a repaint; paintEvent reads m_turn and
    // never advances it.
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_turn = v.toDouble();
        update();
    });
}

void Pill::setLabel(const QString& label) {
    // An unchanged label returns early, which spares the parent a new layout pass. A changed one
    // needs updateGeometry as well as update, since sizeHint depends on the text width.
    if (label == m_label) return;
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

// Needs a repaint but no new layout, because the colour does not affect the size. The slot only
// shows on a Status pill: paintEvent uses ink for the Role look.
void Pill::setColor(Slot slot) {
    m_slot = slot;
    update();
}

// Records the state even while the pill is hidden, but starts the animation only when it is
// visible; showEvent starts it later from m_busy. The layout is refreshed because the spinner
// widens the pill by 18 px.
void Pill::setBusy(bool busy) {
    if (busy == m_busy) return;
    m_busy = busy;
    if (busy && isVisible()) m_spin->start();
    if (!busy) m_spin->stop();
    updateGeometry();
    update();
}

// Catches up on a setBusy(true) made while hidden, and restarts a spinner that hideEvent stopped.
void Pill::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_busy) m_spin->start();
}

// Stops the timer work while nobody can see it. m_busy is left as it is, so the next showEvent
// knows to spin again.
void Pill::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_spin->stop();
}

// Must agree with the offsets in paintEvent: the same side padding (12 or 10) and the same 12 px
// spinner plus 6 px gap. For a label 60 px wide, a Role pill asks for 24 + 60 = 84 px and a busy
// Status pill for 20 + 60 + 18 = 98 px. If only one of the two places changes, the text is cut off
// or sits off centre.
QSize Pill::sizeHint() const {
    const QFontMetrics fm(font());
    const int padX = m_look == Look::Role ? 12 : 10;
    const int padY = m_look == Look::Role ? 8 : 6;
    int w = 2 * padX + fm.horizontalAdvance(m_label);
    if (m_busy) w += 12 + 6;
    return {w, 2 * padY + fm.height()};
}

void Pill::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so half of it would fall outside the widget. Moving each
    // edge in by half a pixel keeps the border whole and sharp.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Half the height as radius turns both ends into semicircles at any font size.
    const double radius = r.height() / 2;
    // m_slot is a pointer to a palette member, so it is resolved against the palette fetched for
    // this paint rather than a stored colour.
    const QColor color = m_look == Look::Role ? pal.ink : pal.*m_slot;
    if (m_look == Look::Role) {
        p.setPen(QPen(pal.line, 1));
        p.setBrush(pal.canvas);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(AppPalette::withOpacity(color, 0.15));
    }
    p.drawRoundedRect(r, radius, radius);
    int x = m_look == Look::Role ? 12 : 10;
    if (m_busy) {
        // The spinner has a 12 px box, centred vertically. The 2 px pen reaches 1 px beyond its
        // path, so a 10 px circle inset by 1 fills that box exactly. In a pill 32 px high the
        // circle starts at y = 10 + 1 = 11.
        const QRectF arc(x + 1, (height() - 12) / 2.0 + 1, 10, 10);
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // drawArc counts in sixteenths of a degree, with positive angles running
        // counter-clockwise. The negative start makes the spinner turn clockwise: at m_turn = 90
        // it is -1440. The span of 270 degrees leaves a quarter open, which makes the turning
        // visible.
        p.drawArc(arc, int(-m_turn * 16), 270 * 16);
        x += 12 + 6;
    }
    p.setPen(color);
    p.setFont(font());
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, m_label);
}

// ---- Appearance --------------------------------------------------------------------------------

AppearanceSection::AppearanceSection(QWidget* parent)
    : SectionCard(QStringLiteral("Appearance"), QStringLiteral("Switch between light and dark mode."), parent) {
    setObjectName(QStringLiteral("settings.appearance"));
    // The order matters: index 0 is light and index 1 is dark, both in the handler below and in
    // setMode. Reordering the segments means changing all three places.
    m_selector = new SegmentedButton({{QStringLiteral("Light"), QStringLiteral("light_mode")}, {QStringLiteral("Dark"), QStringLiteral("dark_mode")}}, this);
    m_selector->setObjectName(QStringLiteral("settings.theme"));
    m_selector->setFont(AppTheme::type().labelLarge.withWeight(600).font());
    content()->addWidget(m_selector);
    connect(m_selector, &SegmentedButton::segmentChosen, this,
            [this](int index) { emit modeChosen(index == 1 ? ThemeMode::dark : ThemeMode::light); });
}

void AppearanceSection::setMode(ThemeMode mode) { m_selector->setSelectedIndex(mode == ThemeMode::dark ? 1 : 0); }

// ---- AI providers ------------------------------------------------------------------------------

AiSection::AiSection(QWidget* parent)
    : SectionCard(QStringLiteral("AI providers"), QStringLiteral("Control which engines are active for new decks."), parent) {
    setObjectName(QStringLiteral("settings.ai"));
    m_text = makeSwitch(QStringLiteral("settings.ai.text"));
    m_images = makeSwitch(QStringLiteral("settings.ai.images"));
    m_voice = makeSwitch(QStringLiteral("settings.ai.voice"));
    settingRow(this, QStringLiteral("auto_awesome_outlined"), QStringLiteral("ChatGPT text"), QStringLiteral("Questions, answers, and memory hooks."), m_text, 0, "text");
    settingRow(this, QStringLiteral("image"), QStringLiteral("Image generation"), QStringLiteral("Create custom visuals per flashcard."), m_images, 12, "images");
    settingRow(this, QStringLiteral("graphic_eq"), QStringLiteral("ElevenLabs voice"), QStringLiteral("Natural audio output with emotion cues."), m_voice, 12, "voice");
    m_difficulty = new QComboBox;
    m_difficulty->setObjectName(QStringLiteral("settings.ai.difficulty"));
    m_difficulty->addItems({QStringLiteral("Beginner"), QStringLiteral("Intermediate"), QStringLiteral("Advanced")});
    m_difficulty->setFrame(false);
    m_difficulty->setCursor(Qt::PointingHandCursor);
    settingRow(this, QStringLiteral("stacked_bar_chart"), QStringLiteral("Default difficulty"), QStringLiteral("Applied when you create a new deck."), m_difficulty, 16, "difficulty");
    connect(m_text, &ToggleSwitch::toggled, this, &AiSection::textChanged);
    connect(m_images, &ToggleSwitch::toggled, this, &AiSection::imagesChanged);
    connect(m_voice, &ToggleSwitch::toggled, this, &AiSection::voiceChanged);
    // textActivated fires only when the user picks an item, also when it is the one already
    // selected, and not when setValues changes the text.
    connect(m_difficulty, &QComboBox::textActivated, this, [this](const QString& chosen) {
        if (!chosen.isEmpty()) emit difficultyChosen(chosen);
    });
}

void AiSection::setValues(bool text, bool images, bool voice, const QString& difficulty) {
    place(m_text, text);
    place(m_images, images);
    place(m_voice, voice);
    // This blocker keeps the combo box quiet until the function ends. The box is not editable, so
    // setCurrentText selects the item with the same text, and a text outside the three items
    // leaves the selection unchanged.
    const QSignalBlocker block(m_difficulty);
    m_difficulty->setCurrentText(difficulty);
}

// ---- Voice and audio ---------------------------------------------------------------------------

VoiceSection::VoiceSection(QWidget* parent)
    : SectionCard(QStringLiteral("Voice and audio"), QStringLiteral("Voice IDs come from .env. Playback controls apply globally."), parent) {
    setObjectName(QStringLiteral("settings.voice"));
    auto* heading = new ToneLabel(QStringLiteral("Voice IDs from .env"), AppTheme::type().titleMedium.withWeight(600), &AppPalette::ink, 1.0, this);
    content()->addWidget(heading);
    content()->addSpacing(8);
    // The three arrays run in parallel, and their order is also that of m_ids and of the ids array
    // in setVoiceIds. Adding or moving a language means changing all of them, the loops' bound of
    // 4 and the size of m_ids together.
    const QString languages[4] = {QStringLiteral("English"), QStringLiteral("Spanish"), QStringLiteral("French"), QStringLiteral("Fallback")};
    const QString keys[4] = {QStringLiteral("ELEVENLABS_VOICE_ID_EN"), QStringLiteral("ELEVENLABS_VOICE_ID_ES"),
                             QStringLiteral("ELEVENLABS_VOICE_ID_FR"), QStringLiteral("ELEVENLABS_VOICE_ID")};
    const QString names[4] = {QStringLiteral("en"), QStringLiteral("es"), QStringLiteral("fr"), QStringLiteral("fallback")};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) content()->addSpacing(10);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        top->addWidget(new ToneLabel(languages[i], AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, this));
        top->addWidget(new ToneLabel(keys[i], AppTheme::type().bodySmall, &AppPalette::ink, 0.5, this));
        top->addStretch(1);
        content()->addLayout(top);
        content()->addSpacing(6);
        auto* box = new Card(this);
        box->setFill(&AppPalette::canvas);
        box->setBorder(true);
        box->setRadius(12);
        // All four boxes share this name. The label inside is the one that can be found
        // individually, for example as "settings.voice.en".
        box->setObjectName(QStringLiteral("settings.voice.box"));
        auto* boxLayout = new QHBoxLayout(box);
        boxLayout->setContentsMargins(12, 10, 12, 10);
        // Starts empty; the text and its tone come from setVoiceIds.
        m_ids[i] = new ToneLabel(QString(), AppTheme::type().bodySmall.withWeight(600), &AppPalette::ink, 1.0, box);
        m_ids[i]->setObjectName(QStringLiteral("settings.voice.") + names[i]);
        m_ids[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_ids[i]->setWordWrap(true);
        boxLayout->addWidget(m_ids[i]);
        content()->addWidget(box);
    }
    content()->addSpacing(16);
    content()->addWidget(new ToneLabel(QStringLiteral("Playback"), AppTheme::type().titleMedium.withWeight(600), &AppPalette::ink, 1.0, this));
    content()->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    m_speed = new StopSlider(0.6, 1.4, 8, this);
    m_speed->setObjectName(QStringLiteral("settings.speed"));
    m_speed->setValueLabel(&settings_rules::speedLabel);
    m_speedText = new ToneLabel(QString(), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, this);
    m_speedText->setObjectName(QStringLiteral("settings.speedLabel"));
    // Reserves room for a typical value. The slider takes all the remaining width of the row, so
    // without this minimum it would change length as the label goes from empty to filled or
    // between digits of different widths.
    m_speedText->setMinimumWidth(QFontMetrics(m_speedText->font()).horizontalAdvance(QStringLiteral("0.0x")) + 2);
    row->addWidget(m_speed, 1);
    row->addWidget(m_speedText);
    content()->addLayout(row);
    content()->addSpacing(4);
    m_autoPlay = makeSwitch(QStringLiteral("settings.autoPlay"));
    auto* autoRow = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ToneLabel(QStringLiteral("Auto-play on reveal"), AppTheme::type().bodyLarge, &AppPalette::ink, 1.0, this));
    auto* sub = new ToneLabel(QStringLiteral("Play audio when you reveal the answer."), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    autoRow->addLayout(texts, 1);
    autoRow->addWidget(m_autoPlay, 0, Qt::AlignVCenter);
    content()->addLayout(autoRow);

    connect(m_speed, &StopSlider::realValueChanged, this, [this](double speed) {
        const QString label = settings_rules::speedLabel(speed);
        m_speedText->setText(label);
        // Listeners get the speed rounded to one decimal, which removes floating-point residue
        // from the slider: 0.7999 becomes 7.999, rounds to 8 and is sent as 0.8.
        emit speedChanged(std::round(speed * 10) / 10);
    });
    connect(m_autoPlay, &ToggleSwitch::toggled, this, &VoiceSection::autoPlayChanged);
}

QString VoiceSection::voiceText(const std::optional<QString>& id) {
    // A missing, empty or whitespace-only id ends up as the same empty string and so as the
    // placeholder, while "  abc " yields "abc".
    const QString trimmed = id.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Not set") : trimmed;
}

void VoiceSection::setVoiceIds(const std::optional<QString>& english, const std::optional<QString>& spanish,
                               const std::optional<QString>& french, const std::optional<QString>& fallback) {
    const std::optional<QString> ids[4] = {english, spanish, french, fallback};
    for (int i = 0; i < 4; ++i) {
        const QString text = voiceText(ids[i]);
        m_ids[i]->setText(text);
        // The placeholder gets 0.5 and a real id 1.0. Testing the id itself, and not just the
        // shown text, keeps an id that literally reads "Not set" at full strength.
        m_ids[i]->setTone(&AppPalette::ink, text == QLatin1String("Not set") && ids[i].value_or(QString()).trimmed().isEmpty() ? 0.5 : 1.0);
    }
}

void VoiceSection::setPlayback(double speed, bool autoPlay) {
    m_speed->setRealValue(speed);
    // The label is written here directly, so it is right even if the slider reports no change for
    // this value.
    const QString label = settings_rules::speedLabel(speed);
    m_speedText->setText(label);
    place(m_autoPlay, autoPlay);
}

// ---- Study preferences -------------------------------------------------------------------------

StudySection::StudySection(QWidget* parent)
    : SectionCard(QStringLiteral("Study preferences"), QStringLiteral("Set your daily targets and timing."), parent) {
    setObjectName(QStringLiteral("settings.study"));
    m_goal = new StopSlider(10, 40, 6);
    m_goal->setObjectName(QStringLiteral("settings.goal"));
    m_goal->setFixedWidth(160);
    m_autoAdvance = makeSwitch(QStringLiteral("settings.autoAdvance"));
    settingRow(this, QStringLiteral("flag"), QStringLiteral("Daily card goal"), QStringLiteral("Target number of reviews per day."), m_goal, 0, "goal");
    settingRow(this, QStringLiteral("timer"), QStringLiteral("Auto advance"), QStringLiteral("Move to the next card after audio."), m_autoAdvance, 16, "autoAdvance");
    // The value label is the goal rounded to a whole number.
    m_goal->setValueLabel([](double goal) { return QString::number(std::lround(goal)); });
    // Passes on the slider's value as a double. Only the shown label is rounded, so a goal of 24.6
    // would read "25" but be sent as 24.6.
    connect(m_goal, &StopSlider::realValueChanged, this, &StudySection::goalChanged);
    connect(m_autoAdvance, &ToggleSwitch::toggled, this, &StudySection::autoAdvanceChanged);
}

void StudySection::setValues(double dailyGoal, bool autoAdvance) {
    m_goal->setRealValue(dailyGoal);
    place(m_autoAdvance, autoAdvance);
}

// ---- Account -----------------------------------------------------------------------------------

AccountSection::AccountSection(AuthController* auth, QWidget* parent)
    : SectionCard(QStringLiteral("Account"), QString(), parent), m_auth(auth) {
    setObjectName(QStringLiteral("settings.account"));
    m_manage = outlined(QStringLiteral("Manage"), QStringLiteral("settings.account.manage"));
    m_user = settingRow(this, QStringLiteral("person"), QString(), QString(), m_manage, 0, "user");
    m_rolePill = new Pill(Pill::Look::Role);
    m_rolePill->setObjectName(QStringLiteral("settings.account.role"));
    m_role = settingRow(this, QStringLiteral("verified"), QStringLiteral("Role"), QString(), m_rolePill, 12, "role");
    auto* copy = outlined(QStringLiteral("Copy"), QStringLiteral("settings.account.copyId"));
    m_ownerId = settingRow(this, QStringLiteral("key"), QStringLiteral("Owner user ID"), QString(), copy, 12, "ownerId");
    // Replaces the "settings.account.row.ownerId" that settingRow has just given the row.
    m_ownerId->setObjectName(QStringLiteral("settings.account.ownerId"));
    connect(m_manage, &QPushButton::clicked, this, &AccountSection::manageRequested);
    connect(copy, &QPushButton::clicked, this, [this] {
        // The user is looked up at the moment of the click, not taken from the row's text, because
        // the session may have ended since the last refresh. Without a user nothing is copied and
        // no message appears.
        if (!m_auth->user()) return;
        QGuiApplication::clipboard()->setText(m_auth->user()->id);
        SnackbarHost::of(this)->showMessage(QStringLiteral("User ID copied."));
    });
    // Has to come last: it writes to every row created above. It also dereferences m_auth, so the
    // controller must not be null and must outlive the card.
    refresh();
}

// Rewrites the whole card from the controller's current state. The card connects to no controller
// signal here, so it has to be called again after a sign-in, sign-out or role change.
void AccountSection::refresh() {
    // The user may be absent, so every access to its email or id below is guarded by a test.
    const auto& user = m_auth->user();
    const UserRole role = account_rules::effectiveRole(user, m_auth->roleOverride());
    setSubtitle(user ? QStringLiteral("Signed in for cloud sync and sharing.") : QStringLiteral("Sign in to enable Supabase sync."));
    m_user->setTitle(user ? user->email : QStringLiteral("Not signed in"));
    m_user->setSubtitle(user ? QStringLiteral("Supabase account") : QStringLiteral("Authentication required to sync decks."));
    m_manage->setEnabled(user.has_value());
    // Looks at the override itself, while the pill shows the effective role worked out from user
    // and override together.
    m_role->setSubtitle(m_auth->roleOverride() == UserRole::UndercoverBoss ? QStringLiteral("Undercover mode active for feature gating.")
                                                                          : QStringLiteral("Access level used for feature gating."));
    m_rolePill->setLabel(account_rules::roleLabel(role));
    // Needs both a signed-in user and Owner as the effective role, so an override that results in
    // another role hides the row even for an owner.
    const bool ownerRow = user && role == UserRole::Owner;
    m_ownerId->setVisible(ownerRow);
    m_ownerId->setSubtitle(user ? user->id : QString());
}

// ---- Cloud backend -----------------------------------------------------------------------------

CloudBackendSection::CloudBackendSection(QWidget* parent)
    : SectionCard(QStringLiteral("Cloud backend"), QStringLiteral("Offload generation to the background worker."), parent) {
    setObjectName(QStringLiteral("settings.cloud"));
    m_switch = makeSwitch(QStringLiteral("settings.cloud.switch"));
    m_row = settingRow(this, QStringLiteral("cloud_queue"), QStringLiteral("Use cloud generation"), QString(), m_switch, 0, "row");
    m_row->setObjectName(QStringLiteral("settings.cloud.row"));
    connect(m_switch, &ToggleSwitch::toggled, this, &CloudBackendSection::valueChanged);
}

// Value and availability are independent: with value true and enabled false the switch shows on
// but cannot be operated, and the message is the place to say why.
void CloudBackendSection::setValues(bool value, bool enabled, const QString& message) {
    place(m_switch, value);
    m_switch->setEnabled(enabled);
    m_row->setSubtitle(message);
}

// ---- Storage -----------------------------------------------------------------------------------

StorageSection::StorageSection(QWidget* parent)
    : SectionCard(QStringLiteral("Storage"), QStringLiteral("Manage downloaded deck data."), parent) {
    setObjectName(QStringLiteral("settings.storage"));
    auto* clear = outlined(QStringLiteral("Clear"), QStringLiteral("settings.storage.clear"));
    settingRow(this, QStringLiteral("delete_sweep"), QStringLiteral("Clear downloaded decks"),
               QStringLiteral("Removes cloud-downloaded decks from this device."), clear, 0, "clear");
    // The card only passes the request on; deleting anything is left to whoever handles
    // clearRequested.
    connect(clear, &QPushButton::clicked, this, &StorageSection::clearRequested);
}

// ---- Owner mode --------------------------------------------------------------------------------

OwnerModeSection::OwnerModeSection(QWidget* parent)
    : SectionCard(QStringLiteral("Owner mode"), QStringLiteral("Preview the free-tier experience."), parent) {
    setObjectName(QStringLiteral("settings.ownerMode"));
    m_switch = makeSwitch(QStringLiteral("settings.ownerMode.switch"));
    settingRow(this, QStringLiteral("visibility"), QStringLiteral("Undercover Boss mode"), QStringLiteral("View the app with free-tier limits."),
               m_switch, 0, "undercover");
    connect(m_switch, &ToggleSwitch::toggled, this, &OwnerModeSection::valueChanged);
}

// Goes through place, so setting the mode from outside does not emit valueChanged and start a
// loop.
void OwnerModeSection::setValue(bool undercover) { place(m_switch, undercover); }

// ---- Updates -----------------------------------------------------------------------------------

UpdatesSection::UpdatesSection(QWidget* parent)
    : SectionCard(QStringLiteral("Updates"), QStringLiteral("Update checks are available on macOS."), parent) {
    setObjectName(QStringLiteral("settings.updates"));
    // Shared by the three rows whose buttons are disabled below. Only the changelog button stays
    // enabled and is connected.
    const QString unsupported = QStringLiteral("Not supported on this platform.");
    auto* check = outlined(QStringLiteral("Check"), QStringLiteral("settings.updates.check"));
    check->setEnabled(false);
    settingRow(this, QStringLiteral("system_update"), QStringLiteral("Check for updates"), unsupported, check, 0, "check");
    auto* force = outlined(QStringLiteral("Force"), QStringLiteral("settings.updates.force"));
    force->setEnabled(false);
    m_force = settingRow(this, QStringLiteral("bolt"), QStringLiteral("Force install latest"), unsupported, force, 12, "force");
    m_force->setObjectName(QStringLiteral("settings.updates.forceRow"));
    auto* copy = outlined(QStringLiteral("Copy"), QStringLiteral("settings.updates.copy"));
    copy->setEnabled(false);
    m_diagnostics = settingRow(this, QStringLiteral("monitor_heart"), QStringLiteral("Update diagnostics"), unsupported, copy, 12, "diagnostics");
    m_diagnostics->setObjectName(QStringLiteral("settings.updates.diagnosticsRow"));
    auto* view = outlined(QStringLiteral("View"), QStringLiteral("settings.updates.view"));
    settingRow(this, QStringLiteral("article"), QStringLiteral("Changelog"), QStringLiteral("See what's new in the latest update."), view, 12, "changelog");
    connect(view, &QPushButton::clicked, this, &UpdatesSection::changelogRequested);
}

// Switches the two rows separately, and only their visibility: the buttons inside stay disabled.
void UpdatesSection::setOwnerRows(bool forceInstall, bool diagnostics) {
    m_force->setVisible(forceInstall);
    m_diagnostics->setVisible(diagnostics);
}

// ---- Admin -------------------------------------------------------------------------------------

AdminSection::AdminSection(QWidget* parent)
    : SectionCard(QStringLiteral("Admin"), QStringLiteral("Supabase connectivity and diagnostics."), parent) {
    setObjectName(QStringLiteral("settings.admin"));
    // A row takes a single control, so the pill and the button are wrapped in one widget. Its
    // margins are zero so that the pair lines up like a lone button would.
    auto* control = new QWidget;
    auto* h = new QHBoxLayout(control);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    m_pill = new Pill(Pill::Look::Status, control);
    m_pill->setObjectName(QStringLiteral("settings.admin.status"));
    m_check = outlined(QStringLiteral("Check"), QStringLiteral("settings.admin.check"));
    h->addWidget(m_pill, 0, Qt::AlignVCenter);
    h->addWidget(m_check, 0, Qt::AlignVCenter);
    m_row = settingRow(this, QStringLiteral("cloud"), QStringLiteral("Supabase"), QString(), control, 0, "supabase");
    m_row->setObjectName(QStringLiteral("settings.admin.row"));
    connect(m_check, &QPushButton::clicked, this, &AdminSection::checkRequested);
    // Fills in the subtitle, pill and button for the starting state. It touches all three, so it
    // must follow their creation.
    setStatus(SupabaseStatus::notConfigured, std::nullopt);
}

// The one place where the row text, pill and button change, which keeps them in step. The error
// text is used only in the error state and ignored in the others.
void AdminSection::setStatus(SupabaseStatus status, const std::optional<QString>& error) {
    switch (status) {
    case SupabaseStatus::notConfigured:
        m_row->setSubtitle(QStringLiteral("Add SUPABASE_URL and SUPABASE_ANON_KEY to .env."));
        m_pill->setLabel(QStringLiteral("Not configured"));
        m_pill->setColor(&AppPalette::ink);
        break;
    case SupabaseStatus::checking:
        m_row->setSubtitle(QStringLiteral("Pinging the database now."));
        m_pill->setLabel(QStringLiteral("Checking"));
        m_pill->setColor(&AppPalette::ink);
        break;
    case SupabaseStatus::connected:
        m_row->setSubtitle(QStringLiteral("Supabase is reachable."));
        m_pill->setLabel(QStringLiteral("Connected"));
        m_pill->setColor(&AppPalette::teal);
        break;
    case SupabaseStatus::error:
        // The default replaces only a missing error. One that is present but empty is shown as an
        // empty subtitle.
        m_row->setSubtitle(error.value_or(QStringLiteral("Unable to reach Supabase. Check credentials.")));
        m_pill->setLabel(QStringLiteral("Error"));
        m_pill->setColor(&AppPalette::coral);
        break;
    }
    // Derived from the status after the switch, so any state other than checking stops the spinner
    // and enables the button again. While a check runs the button is disabled, so a second click
    // cannot emit another checkRequested.
    m_pill->setBusy(status == SupabaseStatus::checking);
    m_check->setText(status == SupabaseStatus::checking ? QStringLiteral("Checking") : QStringLiteral("Check"));
    m_check->setEnabled(status != SupabaseStatus::checking);
}
