#pragma once
// Small routines every section of the administration console shares: reading a whole-number
// field, the lookup key by which catalogue decks and planned topics are compared, the generation
// defaults the console starts from, and which preset and style stay selected when the preset
// catalogue changes.

#include "models/deck_preset.h"

#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

// A field or JSON text that does not parse. Its message is shown as it is.
class AdminFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace admin_rules {

// What a console action tried without a backend fails with.
inline const QString kNotConfigured = QStringLiteral("Supabase is not configured.");

// The trimmed text as a whole number; none for an empty text. Anything else fails with the label
// followed by " must be a whole number.".
std::optional<qint64> readIntField(const QString& text, const QString& label);
// The same for a field stored in an integer column: past that range it is refused with the label
// followed by " is too large." or " is too small.", since it would be stored as another number.
std::optional<int> readIntColumnField(const QString& text, const QString& label);

QString normalizeText(const QString& text);

// The normalised category path and the topic, both trimmed and lower-cased, joined with "::"; the
// topic alone when the path is empty.
QString buildLookupKey(const QString& categoryPath, const QString& topic);

// The defaults new tasks and expansions start from, read once from the configuration.
struct GenerationDefaults {
    bool generateImages = true;
    bool generateAudio = true;
    bool batchImageMode = false;
    int batchGridSize = 5;
    double batchCount = 1.0;
    double cardCount = 12.0;
};

struct ConfiguredDefaults {
    bool imageDefault = true;
    bool audioDefault = true;
    bool batchModeDefault = false;
    qint64 batchGridDefault = 5;
    qint64 batchCountDefault = 1;
    qint64 cardCountDefault = 12;
};

// Grid 2..10, batches 1..10, cards 1..25; batch mode only together with images.
GenerationDefaults resolveGenerationDefaults(const ConfiguredDefaults& configured);
// The same from ApiConfig.
GenerationDefaults configuredGenerationDefaults();

struct PresetSelection {
    std::optional<QString> presetId;
    std::optional<QString> styleId;
    friend bool operator==(const PresetSelection&, const PresetSelection&) = default;
};

// Keeps the selection valid for the catalogue's list: an unknown preset gives way to the first
// preset with its default style (else its first style); a style the preset lacks falls back the
// same way. An empty list keeps the selection.
PresetSelection resolvePresetSelection(const QList<DeckPreset>& presets, const PresetSelection& current);

// A failure as a section's error line or message shows it: its whole display text (a leading
// "Exception: " removed, blanks around it trimmed). The error line wraps it and keeps it at hand
// (admin_widgets::setErrorText).
QString errorLineText(const QString& failure);
QString errorLineText(const std::exception& failure);

}  // namespace admin_rules
