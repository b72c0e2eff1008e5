// Child-process scenarios of the login window that end the process:
//   login_probe force             a sign-in answer that demands an update ("Close App" clicked)
//   login_probe update-required   a failed sign-in whose text says an update is required
#include "support/modal.h"
#include "ui/login_window.h"
#include "utils/console.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? argv[1] : "";
    zm::LoginWindow window;
    QObject::connect(&window, &zm::LoginWindow::login_successful, [] { zm::print_line("PROBE signed in"); });
    zmtest::ModalAnswerer answerer([](QWidget* modal) {
        zm::print_line("PROBE box " + modal->windowTitle());
        if (modal->windowTitle() == "Critical Update Required") zmtest::click_button(modal, "Close App");
        else zmtest::press_escape(modal);
    });
    QTimer::singleShot(0, [&] {
        window.remember_me_checkbox->setChecked(true);
        window.email_input->setText("ana@example.com");
        window.password_input->setText("pw-secret");
        if (mode == "force")
            window.on_auth_completed({{"success", true}, {"user", QVariantMap{{"id", 7}}},
                                      {"response_headers", QVariantMap{{"x-app-version", "3.4"}, {"X-Force-Update", "True"}}}});
        else
            window.on_auth_completed({{"success", false}, {"error", "Update required - the application will close"}});
        zm::print_line("PROBE went on");
        QApplication::exit(3);
    });
    return app.exec();
}
