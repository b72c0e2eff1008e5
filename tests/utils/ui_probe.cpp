// Child-process scenarios that end the process: the missing CA bundle meets the app's handler
// (the "Initialization Error" box, then status 1).
//   ui_probe cert-gui                        bundle unrecoverable on the GUI thread
//   ui_probe cert-worker                     the same from a worker thread
#include "app/process_end.h"
#include "support/modal.h"
#include "support/probe_root.h"
#include "utils/cert_handler.h"
#include "utils/console.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

int main(int argc, char* argv[]) {
    zmtest::use_own_app_root_unless_given();
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? argv[1] : "";

    const zm::CaBundleSource gone{"/nonexistent/cacert.pem", ":/no/such/data.pem"};
    static std::atomic<bool> worker_done{mode != "cert-worker"};
    zmtest::ModalAnswerer answerer([](QWidget* box) {
        zm::print_line("PROBE box " + box->windowTitle() + ": " + zmtest::dialog_text(box));
        // The user reads the box for a while; a worker's call has returned by then.
        auto* poll = new QTimer(box);
        QObject::connect(poll, &QTimer::timeout, box, [box] {
            if (worker_done) zmtest::press_escape(box);
        });
        poll->start(100);
    });
    if (mode == "cert-gui") {
        QTimer::singleShot(0, [gone] { zm::ensure_ca_bundle(zm::end_process_for_certificate_failure, gone); });
        return app.exec();
    }
    if (mode == "cert-worker") {
        std::thread worker([gone] {
            QElapsedTimer timer;
            timer.start();
            const QVariant path = zm::ensure_ca_bundle(zm::end_process_for_certificate_failure, gone);
            zm::print_line(QString("PROBE worker returned %1 after %2 ms")
                               .arg(path.isValid() ? "a path" : "None")
                               .arg(timer.elapsed()));
            worker_done = true;
        });
        worker.detach();
        return app.exec();
    }
    return 2;
}
