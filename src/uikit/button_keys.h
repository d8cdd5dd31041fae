#pragma once
// Return and Enter press the button that has the keyboard, as Space does, everywhere in the
// application (Qt's buttons take them only inside its own dialog windows, which this application
// does not use). In a dialog or sheet whose focus is on something else, the overlay presses its
// default action instead (Overlay::setDefaultButton).

#include <QObject>

class ButtonKeys final : public QObject {
    Q_OBJECT

public:
    // Puts the rule on the running application; later calls, and calls without widgets, do nothing.
    static void install();
    static bool isInstalled();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ButtonKeys() = default;
};
