#include "app/process_end.h"

#include "ui/prompts.h"
#include "ui/update_dialog.h"
#include "utils/console.h"
#include "utils/gui_thread.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace zm {
namespace {

// On the GUI thread: the critical box, then the end of the process.
[[noreturn]] void show_box_and_exit() {
    show_certificate_error_box();
    end_process(1);
}

}  // namespace

void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void end_process_for_update() { end_process(0); }

void end_process_for_certificate_failure() {
    try {
        ensure_widget_application();
        if (on_gui_thread()) show_box_and_exit();

        auto queued = std::make_shared<std::promise<void>>();
        std::future<void> reported = queued->get_future();
        post_to(QCoreApplication::instance(), [queued] {
            try {
                QTimer::singleShot(0, QCoreApplication::instance(), [] { show_box_and_exit(); });
            } catch (const std::exception& e) {
                print_line(QString("CertHandler: Error scheduling modal: %1").arg(e.what()));
            }
            queued->set_value();
        });
        reported.wait_for(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } catch (const std::exception& e) {
        print_line(QString("CertHandler: Error showing critical error modal: %1").arg(e.what()));
        end_process(1);
    }
}

ClientPrompts app_client_prompts() {
    return {show_update_prompt, [] { end_process_for_update(); }, end_process_for_certificate_failure};
}

}  // namespace zm
