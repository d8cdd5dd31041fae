/*
 * Asks a yes or no question and hands back the answer through a coroutine. Each call is recorded
 * first; then a scripted answer, if one waits, is returned without a dialog, even when there is no
 * parent. Without either, the answer is no.
 */
#include "uikit/confirm.h"

#include "theme/app_theme.h"
#include "uikit/dialog.h"

#include <QPointer>

namespace {
struct SeamState {
    std::optional<bool> next;
    QList<ConfirmSeam::Request> requests;
};

SeamState& seam() {
    static SeamState s;
    return s;
}
}  // namespace

void ConfirmSeam::setNextAnswer(bool answer) { seam().next = answer; }

void ConfirmSeam::reset() { seam() = {}; }

QList<ConfirmSeam::Request> ConfirmSeam::requests() { return seam().requests; }

// Reads and clears in one step, so a scripted answer serves a single confirmation.
std::optional<bool> ConfirmSeam::takeNextAnswer() { return std::exchange(seam().next, std::nullopt); }

void ConfirmSeam::record(Request request) { seam().requests.append(std::move(request)); }

QCoro::Task<bool> confirm(QWidget* parent, QString title, QString message, QString confirmLabel, ConfirmTone tone) {
    ConfirmSeam::record({title, message, confirmLabel});
    if (const auto scripted = ConfirmSeam::takeNextAnswer()) {
        co_return *scripted;
    }
    if (!parent) {
        co_return false;
    }
    auto* dialog = new Dialog(title, message);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    dialog->addAnswerButton(confirmLabel, true,
                            tone == ConfirmTone::Destructive ? ButtonVariant::kDanger : ButtonVariant::kFilled);
    auto answer = dialog->result();
    dialog->open(parent);
    const auto result = co_await answer;
    // A dialog closed without an answer gives no value, which counts as no.
    co_return result.has_value() && result->toBool();
}
