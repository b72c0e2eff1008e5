// Child-process scenarios that end the process: the forced update and the missing CA bundle.
//   ui_probe force <Download|Close|Escape>   forced dialog answered so; exits 0 when told to close
//   ui_probe cert-gui                        bundle unrecoverable on the GUI thread
//   ui_probe cert-worker                     the same from a worker thread
#include "support/probe_root.h"
#include "support/modal.h"
#include "utils/cert_handler.h"
#include "utils/console.h"
#include "utils/version_checker.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

namespace {

class UrlSink : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url) { zm::print_line("PROBE opened " + url.toString()); }
};

}  // namespace

int main(int argc, char* argv[]) {
    zmtest::use_own_app_root_unless_given();
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? argv[1] : "";
    UrlSink sink;
    QDesktopServices::setUrlHandler("https", &sink, "open");

    if (mode == "force") {
        const QString answer = argc > 2 ? argv[2] : "Close";
        zmtest::ModalAnswerer answerer([answer](QWidget* dialog) {
            zm::print_line("PROBE dialog " + dialog->windowTitle());
            if (answer == "Escape") zmtest::press_escape(dialog);
            else zmtest::click_button(dialog, answer == "Download" ? "Download Update" : "Close App");
        });
        QTimer::singleShot(0, [] {
            zm::VersionChecker checker;
            const QVariantMap result = checker.check_version({{"x-app-version", "3.4"}, {"X-FORCE-UPDATE", "True"}});
            if (!checker.show_update_dialog(result)) zm::end_process_for_update();
            zm::print_line("PROBE went on");
        });
        return app.exec();
    }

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
        QTimer::singleShot(0, [gone] { zm::ensure_ca_bundle(true, gone); });
        return app.exec();
    }
    if (mode == "cert-worker") {
        std::thread worker([gone] {
            QElapsedTimer timer;
            timer.start();
            const QVariant path = zm::ensure_ca_bundle(true, gone);
            zm::print_line(QString("PROBE worker returned %1 after %2 ms").arg(path.isValid() ? "a path" : "None").arg(timer.elapsed()));
            worker_done = true;
        });
        worker.detach();
        return app.exec();
    }
    return 2;
}

#include "ui_probe.moc"
