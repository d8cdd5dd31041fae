#pragma once
// Exporting a deck as PDF from the deck detail page: the options sheet, the full-screen preview
// and saving the finished bytes, in the place the learner picks in the save dialog or, when no
// dialog can be shown, in the first writable standard folder under a name that overwrites nothing.
// The save dialog and the standard folders sit behind PdfSavePlatform so tests can answer them.

#include "services/deck_pdf_builder.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QWidget;

Q_DECLARE_METATYPE(DeckPdfOptions)

enum class PdfSaveStatus { Saved, Cancelled, Failed };

struct PdfSaveResult {
    PdfSaveStatus status = PdfSaveStatus::Cancelled;
    QString file;   // when saved
    QString error;  // when failed
};

class PdfSavePlatform {
public:
    // Answers the chosen path, none when the learner cancels; throws when no dialog can be shown.
    using SaveDialog = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString suggestedName)>;
    // The downloads, documents and application-support folders; an empty entry is one the
    // platform does not have.
    using Directories = std::function<QStringList()>;

    static QCoro::Task<std::optional<QString>> askSavePath(QWidget* parent, QString suggestedName);
    static QStringList standardDirectories();

    // Tests: none restores the platform's own.
    static void setSaveDialog(SaveDialog dialog);
    static void setDirectories(Directories directories);
};

namespace pdf_export {

inline constexpr const char* kNoCards = "This deck has no cards to export.";
inline constexpr const char* kCancelled = "PDF export cancelled.";
inline constexpr const char* kFailedPrefix = "PDF export failed: ";
inline constexpr const char* kSavedPrefix = "Saved PDF to ";
// The preview's line while the document's pages are still being laid out.
inline constexpr const char* kLayingOut = "Laying out pages...";

// The folder the save dialog opens in: the downloads folder when it exists, else the documents
// folder when that exists, else the home folder (never one that is not there, nor the working
// folder of the process).
QString saveDialogFolder();
QString ensurePdfExtension(const QString& path);
// The file name itself, else base + "_" + n + extension for n = 1, 2, ... that does not exist yet.
QString resolveUniqueName(const QString& directory, const QString& fileName);
// The standard folders in order, without empty or repeated entries.
QStringList resolvePdfDirectories();
// Writes the bytes whole (atomically) or throws with the reason.
void writeWhole(const QString& path, const QByteArray& bytes);
std::optional<QString> savePdfToDefaultLocations(const DeckPdfDocument& document);
QCoro::Task<PdfSaveResult> savePdf(QWidget* parent, DeckPdfDocument document);

// The options sheet over the page of `anchor`, starting from `start`. `onPreview` is called with
// the sheet's choices when "Preview" is pressed (the sheet stays open). Answers the options on
// "Export", none otherwise.
QCoro::Task<std::optional<DeckPdfOptions>> showPdfOptionsSheet(QWidget* anchor, DeckPdfOptions start,
                                                               std::function<void(DeckPdfOptions)> onPreview);
// Pushes the full-screen preview of the document the options give; completes when it is closed.
QCoro::Task<> showPdfPreview(QWidget* anchor, DeckDraft draft, DeckPdfOptions options);

}  // namespace pdf_export
