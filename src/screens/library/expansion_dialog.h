#pragma once
// "Add cards to <topic>": how many cards to add to a deck and, for owners, which media to make,
// with the estimate of tokens (and, for owners, of the OpenAI cost) underneath. Answers an
// ExpansionConfig on "Generate", nothing on "Cancel" or a dismissal.

#include "models/deck_library_item.h"
#include "services/deck_expansion.h"
#include "uikit/dialog.h"

#include <memory>
#include <optional>

class AuthController;
class QLabel;
class QLineEdit;
class StopSlider;
class QPushButton;
class ToggleSwitch;
class ToneLabel;

// The estimate panel under the dialog's controls.
class CostSummaryPanel final : public QWidget {
    Q_OBJECT

public:
    explicit CostSummaryPanel(QWidget* parent = nullptr);
    void setText(const expansion::CostSummaryText& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ToneLabel* m_title;
    ToneLabel* m_amount;
    ToneLabel* m_tokens;
    ToneLabel* m_parts;
    ToneLabel* m_detail;
};

class DeckExpansionDialog final : public Dialog {
    Q_OBJECT

public:
    DeckExpansionDialog(const DeckLibraryItem& item, const DeckDraft& deck, bool owner, const AuthController* auth,
                        QWidget* parent = nullptr);

    const expansion::DialogValues& values() const { return m_values; }
    expansion::ExpansionConfig config() const { return m_values.result(m_deck); }
    // What "Generate" answers, kept current as the controls change; outlives the dialog.
    std::shared_ptr<const expansion::ExpansionConfig> latest() const { return m_latest; }

private:
    void refresh();

    DeckDraft m_deck;
    bool m_owner;
    const AuthController* m_auth;
    expansion::DialogValues m_values;
    std::shared_ptr<expansion::ExpansionConfig> m_latest = std::make_shared<expansion::ExpansionConfig>();

    QWidget* m_amount;
    QLabel* m_amountLabel;
    QLabel* m_totalLabel;
    StopSlider* m_slider;
    QWidget* m_defaultsNote;
    ToggleSwitch* m_images = nullptr;
    ToggleSwitch* m_batch = nullptr;
    ToggleSwitch* m_audio = nullptr;
    QWidget* m_grid = nullptr;
    QLabel* m_gridNote = nullptr;
    QList<QPushButton*> m_chips;
    QWidget* m_styleBox;
    QLineEdit* m_style;
    CostSummaryPanel* m_summary;
    QPushButton* m_generate;
};
