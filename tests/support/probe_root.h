// Helper programs the tests start (probes) may also be run by hand: unless the caller chose
// an application root, each one logs into a temporary folder of its own, never into logs/ of
// the checkout.
#pragma once

#include <QTemporaryDir>
#include <QtGlobal>

namespace zmtest {

// Call first thing in main(), before anything logs.
inline void use_own_app_root_unless_given() {
    if (!qEnvironmentVariableIsEmpty("ZELTMORIVA_APP_ROOT")) return;
    static QTemporaryDir root;  // removed when the probe ends normally
    qputenv("ZELTMORIVA_APP_ROOT", root.path().toUtf8());
}

}  // namespace zmtest
