/*
 * Hangs an AppContext pointer on a root QObject as a dynamic property and finds it again by
 * climbing the parent chain from a widget. provide() has to run on an ancestor before a lookup
 * below it can succeed. Each scope class goes through find() and then picks one member of the
 * context: a missing object raises std::logic_error, except for analytics, where the caller gets
 * null.
 */
#include "widgets/app_scopes.h"

#include "state/app_context.h"

#include <QObject>
#include <QVariant>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace {

constexpr const char* kContextProperty = "_tivorn_app_context";

// The pointer-to-member lets one function serve several scopes. Only the nearest context counts:
// if its member is null this throws, even when a context further up has one.
template <typename T>
T& require(const QWidget* widget, T* AppContext::*member, const char* error) {
    const AppContext* context = app_scopes::find(widget);
    if (!context || !(context->*member)) throw std::logic_error(error);
    return *(context->*member);
}

}  // namespace

namespace app_scopes {

void provide(QObject* root, const AppContext* context) {
    root->setProperty(kContextProperty, QVariant::fromValue(const_cast<void*>(static_cast<const void*>(context))));
}

const AppContext* find(const QObject* from) {
    for (const QObject* o = from; o; o = o->parent()) {
        const QVariant v = o->property(kContextProperty);
        // An object without the property gives an invalid QVariant. A stored null pointer is valid
        // but is passed over too, so the climb goes on to the parent.
        if (v.isValid()) {
            if (auto* context = static_cast<const AppContext*>(v.value<void*>())) return context;
        }
    }
    return nullptr;
}

}  // namespace app_scopes

AppSettings& AppSettingsScope::of(const QWidget* widget) {
    return require(widget, &AppContext::settings, "AppSettingsScope not found in context");
}

AuthController& AuthControllerScope::of(const QWidget* widget) {
    return require(widget, &AppContext::auth, "AuthControllerScope not found in context");
}

AnalyticsController* AnalyticsControllerScope::maybeOf(const QWidget* widget) {
    const AppContext* context = app_scopes::find(widget);
    return context ? context->analytics : nullptr;
}

AppState& AppStateScope::of(const QWidget* widget) {
    // Every screen lies under the root, so a lookup without one is a programming error: it gets
    // no text of its own.
    const AppContext* context = app_scopes::find(widget);
    if (!context || !context->appState) throw std::logic_error(std::string());
    return *context->appState;
}

ThemeController& ThemeControllerScope::of(const QWidget* widget) {
    return require(widget, &AppContext::theme, "ThemeControllerScope not found in context");
}
