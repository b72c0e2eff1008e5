// Waiting for the controller's work off the GUI thread (the task list's fetch and storing).
#pragma once

#include "support/temp_dir.h"
#include "ui/background_call.h"

#include <QApplication>

namespace zmtest {

// Until every call on a thread of its own has ended and its answer was handled, including the
// calls those answers started (the list's storing after its fetch). Bounded.
inline void settle_background_calls() {
    for (int round = 0; round < 10; ++round) {
        zmtest::wait_until([] { return zm::BackgroundCall::running() == 0; }, 15000);
        QApplication::processEvents();
        if (zm::BackgroundCall::running() == 0) return;
    }
}

}  // namespace zmtest
