#pragma once
// One deck of the library: its artwork, topic and card count, "Review" and "Delete deck", and a
// "Deck actions" button that opens the actions sheet (add cards, quick generate, sync, update
// from the source deck, open, and the review direction of a mirrored deck).

#include "models/deck_library_item.h"
#include "models/deck_summary.h"
#include "uikit/bottom_sheet.h"
#include "platform/async.h"
#include "uikit/card.h"

#include <QImage>

#include <QByteArray>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QToolButton;
class ShimmerBox;

struct DeckCardActions {
    std::function<void()> open;
    std::function<void()> review;
    std::function<void()> addCards;
    std::function<void()> quickGenerate;
    std::function<void()> sync;
    std::function<void()> update;  // none: the deck has no source deck
    std::function<void()> remove;
    std::function<void(BilingualReviewMode)> setBilingualMode;  // none: not a mirrored deck
    // Asks for the deck's preview picture (never to generate one); none: the gradient only.
    std::function<QCoro::Task<std::optional<QByteArray>>(DeckSummary)> preview;
    bool expanding = false;
    bool syncing = false;
    bool updating = false;
    bool canEdit = false;
    std::optional<BilingualReviewMode> bilingualMode;
};

// The card's artwork: the deck's gradient with rounded top corners, and over it the deck's
// preview picture once the loader brings one (a shimmer while it is asked for the first time).
class LibraryDeckPreview final : public QWidget {
    Q_OBJECT

public:
    using Loader = std::function<QCoro::Task<std::optional<QByteArray>>(DeckSummary)>;

    // Without a summary or a loader the gradient (keyed by `fallbackKey`) is all there is.
    LibraryDeckPreview(std::optional<DeckSummary> summary, const QString& fallbackKey, Loader loader, QWidget* parent = nullptr);
    ~LibraryDeckPreview() override;
    // Decoded pictures kept for rebuilt cards, at most ShownPictures::kLimit.
    static int keptPictureCount();

    bool isPending() const { return m_pending; }
    bool hasImage() const { return !m_image.isNull(); }
    bool isShimmerShown() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<> load();
    void arrange();

    LifetimeToken m_lifetime;
    std::optional<DeckSummary> m_summary;
    QString m_key;
    Loader m_loader;
    QImage m_image;
    bool m_pending = false;
    ShimmerBox* m_shimmer;
};

class LibraryDeckCard final : public Card {
    Q_OBJECT

public:
    LibraryDeckCard(DeckLibraryItem item, DeckCardActions actions, QWidget* parent = nullptr);

    const DeckLibraryItem& item() const { return m_item; }
    LibraryDeckPreview* preview() const { return m_preview; }
    // Opens the actions sheet over the page.
    class DeckActionsSheet* openActions();

private:
    DeckLibraryItem m_item;
    DeckCardActions m_actions;
    LibraryDeckPreview* m_preview;
};

class DeckActionsSheet final : public BottomSheet {
    Q_OBJECT

public:
    DeckActionsSheet(const DeckCardActions& actions, QWidget* parent = nullptr);

private:
    void setMode(BilingualReviewMode mode);
    void paintSegments(BilingualReviewMode mode);

    DeckCardActions m_actions;
    QList<class QPushButton*> m_segments;
};
