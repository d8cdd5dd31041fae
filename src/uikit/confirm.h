#pragma once
// The one confirmation dialog: "Cancel" and a confirming button. Only the confirming button answers
// yes; "Cancel", escape, a click beside the dialog, or the page going away all answer no.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

enum class ConfirmTone {
    Destructive,  // the confirming button in coral
    Neutral,      // the theme's filled button
};

QCoro::Task<bool> confirm(QWidget* parent, QString title, QString message, QString confirmLabel,
                          ConfirmTone tone = ConfirmTone::Destructive);

// Lets a test answer the next confirmation without showing a dialog, and see what was asked.
class ConfirmSeam {
public:
    struct Request {
        QString title;
        QString message;
        QString confirmLabel;
    };

    static void setNextAnswer(bool answer);
    static void reset();
    static QList<Request> requests();
    static std::optional<bool> takeNextAnswer();
    static void record(Request request);
};
