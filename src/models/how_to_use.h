#pragma once
// The records of the how-to guide: a flow of steps, each describing one page of the application
// with a mock-up of it. One flow exists, the built-in five-step walkthrough.

#include <QColor>
#include <QList>
#include <QString>

struct AppPalette;

enum class HowToPreviewKind { studio, browse, library, review, settings };
enum class HowToAccent { teal, coral, gold, violet, ink };

struct HowToStep {
    QString id;
    QString title;
    QString tabLabel;  // the name of the page it describes
    QString description;
    QString icon;      // an icon name (outlined form)
    HowToPreviewKind previewKind = HowToPreviewKind::studio;
    HowToAccent accent = HowToAccent::teal;
    QString actionLabel;
};

struct HowToFlow {
    QString title;
    QString subtitle;
    QList<HowToStep> steps;

    // "How to use Tivorn": studio, browse, library, review, settings.
    static const HowToFlow& builtIn();
    // The step a guide opens on: `requested` kept within the flow's steps.
    int clampStep(int requested) const;
};

// The step's colour: the palette slot of the same name; violet is the fixed #7E8EF1.
QColor howToAccentColor(HowToAccent accent, const AppPalette& palette);
