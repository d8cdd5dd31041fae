#pragma once
// The studio's visual parts: the header, the introduction, and the creation panel with its
// deck-type gallery, generator switches and generate button. They keep no state of their own:
// the studio screen hands every value in (BuildDeckPanel::setInputs) and listens to their
// signals. The only service they call is the cost estimator, for the token chip.

#include "models/generation_progress.h"
#include "screens/studio/studio_rules.h"
#include "services/studio_deck_type.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class BusySpinner;
class Card;
class QBoxLayout;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;

// Brand at one end, the guide's buttons at the other ("Examples" and "Import notes" only when wide).
class StudioHeader final : public QWidget {
    Q_OBJECT
public:
    explicit StudioHeader(QWidget* parent = nullptr);
    void setCompact(bool compact);

Q_SIGNALS:
    void howToUseRequested();
    void examplesRequested();

private:
    QPushButton* m_examples;
    QPushButton* m_importNotes;
};

class HeroSection final : public QWidget {
    Q_OBJECT
public:
    static inline const QString kText =
        QStringLiteral("Type a topic and Tivorn builds cards with AI, making every review feel alive.");
    explicit HeroSection(QWidget* parent = nullptr);
};

// A pill with its text in small bold type.
class DeckTypeTag final : public QWidget {
    Q_OBJECT
public:
    explicit DeckTypeTag(const QString& text, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// A 78 × 54 rounded box in its fill colour with a light border.
class DeckTypePreviewTile final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 78;
    static constexpr int kHeight = 54;
    explicit DeckTypePreviewTile(QColor fill, QWidget* parent = nullptr);
    void setFill(QColor fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};

// One deck type: its gradient picture with tag, preview tiles, check badge and icon, over its
// label and description. The border turns teal and 2 px wide over 200 ms when selected.
class DeckTypeCard final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kBorderMs = 200;
    DeckTypeCard(const StudioDeckTypeSpec& spec, QWidget* parent = nullptr);

    const StudioDeckTypeSpec& spec() const { return m_spec; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    // 0 unselected .. 1 selected, moving while the border changes.
    double selectionProgress() const { return m_selection; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    // The description takes two lines (cut with an ellipsis), whatever the card's size.
    static constexpr int kDescriptionLines = 2;
    static int captionHeight(int descriptionLines);
    int pictureMargin() const;
    QRectF pictureRect() const;
    QRectF iconBox() const;
    void placeChildren();
    void applyPalette();

    StudioDeckTypeSpec m_spec;
    bool m_selected = false;
    double m_selection = 0;
    QVariantAnimation* m_border;
    DeckTypeTag* m_tag;
    DeckTypePreviewTile* m_farTile;
    DeckTypePreviewTile* m_nearTile;
    QWidget* m_badge;
    QWidget* m_caption;
    ToneLabel* m_label;
    ToneLabel* m_description;
};

// The two deck types: a horizontal strip of 190 px cards when compact, a two-column grid
// (12 apart, cells 1.45 times as wide as high) otherwise.
class DeckTypeGallery final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCompactHeight = 190;
    static constexpr int kSpacing = 12;
    static constexpr double kCellAspect = 1.45;

    explicit DeckTypeGallery(QWidget* parent = nullptr);
    void setCompact(bool compact);
    void setSelected(StudioDeckType type);
    QList<DeckTypeCard*> cards() const { return m_cards; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The width of one compact card for the available width.
    static int compactCardWidth(int availableWidth);

Q_SIGNALS:
    void deckTypeChosen(StudioDeckType type);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();

    bool m_compact = false;
    QScrollArea* m_scroll;
    QWidget* m_strip;
    QList<DeckTypeCard*> m_cards;
};

// A framed row: icon, title over subtitle, switch. Without a handler the row is dimmed and its
// switch disabled.
class GeneratorToggle final : public QWidget {
    Q_OBJECT
public:
    GeneratorToggle(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    void setValue(bool value);
    void setHandlerPresent(bool present);
    ToggleSwitch* toggle() const { return m_switch; }
    QString title() const;

Q_SIGNALS:
    void valueChanged(bool value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTone();

    QString m_icon;
    bool m_handler = true;
    QWidget* m_iconBox;
    ToneLabel* m_title;
    ToneLabel* m_subtitle;
    ToggleSwitch* m_switch;
};

// A pill: "Est <estimate> · Avail <available>".
class TokenInlineChip final : public QWidget {
    Q_OBJECT
public:
    explicit TokenInlineChip(QWidget* parent = nullptr);
    void setTexts(const QString& estimate, const QString& available);
    QString text() const { return m_text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// "Generate deck" beside the token chip, or over it when narrower than 280.
class GenerateDeckLabel final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowFrom = 280;
    explicit GenerateDeckLabel(QWidget* parent = nullptr);
    void setTexts(const QString& estimate, const QString& available);
    bool isStacked() const { return m_stacked; }
    TokenInlineChip* chip() const { return m_chip; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);

    bool m_stacked = false;
    QBoxLayout* m_layout;
    TokenInlineChip* m_chip;
};

// A small white spinner beside "Generating", centred.
class LoadingLabel final : public QWidget {
    Q_OBJECT
public:
    explicit LoadingLabel(QWidget* parent = nullptr);
    QColor spinnerColor() const;

private:
    BusySpinner* m_spinner;
};

// Everything the creation panel shows; the studio screen fills it at each of its refreshes.
struct BuildDeckPanelInputs {
    bool compact = false;
    StudioDeckType deckType = StudioDeckType::bilingual;
    bool text = true;
    bool images = true;
    bool audio = true;
    bool ownerView = false;
    std::optional<qint64> tokenBalance;
    bool unlimitedTokens = false;
    bool generating = false;
    std::optional<GenerationProgress> progress;
    std::optional<QString> error;
    // False while the backend switches voices off: the voice switch is shown disabled.
    bool voiceHandler = true;
};

class BuildDeckPanel final : public QWidget {
    Q_OBJECT
public:
    explicit BuildDeckPanel(QWidget* parent = nullptr);

    void setInputs(const BuildDeckPanelInputs& inputs);
    const BuildDeckPanelInputs& inputs() const { return m_inputs; }

    // The three text fields are the studio's form: it reads them when it generates.
    QLineEdit* topicField() const { return m_topic; }
    QLineEdit* learningLanguageField() const { return m_learning; }
    QLineEdit* nativeLanguageField() const { return m_native; }
    QPushButton* generateButton() const { return m_generate; }
    DeckTypeGallery* gallery() const { return m_gallery; }
    QList<GeneratorToggle*> toggles() const { return {m_textToggle, m_imageToggle, m_voiceToggle}; }
    GenerateDeckLabel* generateLabel() const { return m_generateLabel; }
    QString categoryLine() const;
    QString errorText() const;

Q_SIGNALS:
    void deckTypeChosen(StudioDeckType type);
    void learningLanguageEdited();
    void nativeLanguageEdited();
    void generateRequested();
    void textToggled(bool value);
    void imagesToggled(bool value);
    void voiceToggled(bool value);

protected:
    bool event(QEvent* event) override;

private:
    QWidget* labelledField(const QString& label, QLineEdit* field);
    void applyInputs();
    void applyCategoryLine();
    void applyBarColours();
    studio::Form currentForm() const;

    BuildDeckPanelInputs m_inputs;
    Card* m_card;
    DeckTypeGallery* m_gallery;
    QWidget* m_nativeBox;
    QLineEdit* m_learning;
    QLineEdit* m_native;
    QLineEdit* m_topic;
    ToneLabel* m_category;
    QWidget* m_generators;
    GeneratorToggle* m_textToggle;
    GeneratorToggle* m_imageToggle;
    GeneratorToggle* m_voiceToggle;
    QPushButton* m_generate;
    GenerateDeckLabel* m_generateLabel;
    LoadingLabel* m_loadingLabel;
    QWidget* m_progressBox;
    QProgressBar* m_progressBar;
    ToneLabel* m_progressLine;
    ToneLabel* m_cardLine;
    ToneLabel* m_error;
};
