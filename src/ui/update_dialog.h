// The update dialogs the version checker's prompt shows: the forced one, after which the
// application closes, and the optional offer. "Download Update" opens the download page.
#pragma once

#include "utils/version_checker.h"

#include <QString>
#include <QVariantMap>

class QDialog;

namespace zm {

// The dialog of either kind, built but not shown (the tests look at it).
QDialog* build_update_dialog(const QVariantMap& result, bool forced);

// Opens the download page in the browser, or shows its address in a box when none opens it.
void open_download_page(const QString& url);

// The prompt handed to the version checker. A forced offer is shown on the GUI thread while the
// caller waits for the answer; an optional one made from a worker is queued to the GUI thread and
// the worker goes on at once.
void show_update_prompt(const QVariantMap& result, bool forced);

}  // namespace zm
