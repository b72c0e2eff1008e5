// A login window with its own home folder, a client pointed at a chosen service, and every
// modal box it opens recorded and answered (Escape: "OK", or "Continue" for an update offer).
#pragma once

#include "dev_server.h"
#include "support/console_capture.h"
#include "support/modal.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "sync/api_client.h"
#include "ui/login_window.h"
#include "utils/version_checker.h"

#include <QMessageBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace zmtest {

class NoCredentialStore : public zm::CredentialStore {
public:
    void write(const QString&, const QString&, const QString&) override {}
};

// The substitute service over plain HTTP on a free loopback port.
struct DevService {
    QTemporaryDir dir;
    std::unique_ptr<devserver::DevServer> server;
    devserver::Settings settings;

    explicit DevService(std::function<void(devserver::Settings&)> adjust = {}) {
        settings.port = 0;
        settings.data_file = dir.filePath("service.db");
        if (adjust) adjust(settings);
        server = std::make_unique<devserver::DevServer>(settings);
        server->start();
    }
    QString base_url() const { return server->base_url(); }
};

struct SeenBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
};

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override { zm::VersionChecker::reset_optional_update_shown_for_tests(); }

    zm::APIClient& client_for(const QString& base_url) {
        url.reset();  // first: an override dropped after the new one is made would undo it
        url = std::make_unique<ScopedEnv>("ZELTMORIVA_API_URL", base_url);
        client = std::make_unique<zm::APIClient>();
        client->set_credential_store(std::make_shared<NoCredentialStore>());
        client->set_ca_bundle_source({QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/cacert.pem")});
        return *client;
    }
    zm::LoginWindow& make_window() {
        window = std::make_unique<zm::LoginWindow>();
        successes = std::make_unique<QSignalSpy>(window.get(), &zm::LoginWindow::login_successful);
        return *window;
    }
    // Waits until the current attempt's answer has been handled.
    bool wait_for_answer(int timeout_ms = 15000) {
        return wait_until([this] { return !window->attempt_in_progress(); }, timeout_ms);
    }
    QString remembered_path() const { return QDir(home.path()).filePath(".zeltmoriva_remember"); }

    QTemporaryDir home;
    ScopedEnv home_env{"HOME", home.path()};
    ConsoleCapture console;
    std::unique_ptr<ScopedEnv> url;
    std::unique_ptr<zm::APIClient> client;
    std::unique_ptr<zm::LoginWindow> window;
    std::unique_ptr<QSignalSpy> successes;
    QList<SeenBox> boxes;
    std::function<void(QWidget*)> on_modal;  // runs before the box is answered
    ModalAnswerer answerer{[this](QWidget* modal) {
        SeenBox seen{modal->windowTitle(), dialog_text(modal)};
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.icon = box->icon();
            seen.format = box->textFormat();
        }
        boxes << seen;
        if (on_modal) on_modal(modal);
        press_escape(modal);
    }};
};

}  // namespace zmtest
