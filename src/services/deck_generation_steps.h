#pragma once
// Two pure steps of the deck generator: mirroring a bilingual deck's cards and placing a
// generated deck in the category tree with the skill the model chose and the resolved domain.
// (Cutting grid images is in image_grid_splitter.h.)

#include "models/deck_request.h"
#include "models/flashcard_draft.h"

#include <QList>
#include <QString>

#include <optional>

// Each card followed by its reversed twin (fresh id, sides and ruby lists swapped, each reading
// falling back to the other side's, media shared): source cards at even positions, twins at odd
// ones, which is the order the review filter relies on. An empty list comes back as it is.
QList<FlashcardDraft> mirrorCards(const QList<FlashcardDraft>& cards);

// The deck's category path after inserting the skill (with automatic skill category on) and the
// domain, which replaces the topic as the last level. With the switch off, or no usable skill,
// the request's normalised category, or the raw category when that normalises to nothing.
std::optional<QString> applySkillToCategory(const DeckRequest& request, const std::optional<QString>& skill,
                                            const std::optional<QString>& domain);
