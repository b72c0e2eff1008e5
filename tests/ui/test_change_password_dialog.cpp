// The change-password dialog: its local checks, its handling of the service's answers, a real
// change against the substitute service, and that no password reaches any output.
#include "dev_server.h"
#include "support/modal.h"
#include "support/temp_dir.h"
#include "sync/api_fixture.h"
#include "ui/background_call.h"
#include "ui/change_password_dialog.h"
#include "ui/dialog_access.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>

using namespace zm;
using zmtest::cancel_button;
using zmtest::change_button;
using zmtest::confirm_password_input;
using zmtest::current_password_input;
using zmtest::new_password_input;

namespace {

struct Box {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    bool buttons_enabled = true;
    QString change_text;
};

// Answers every message box with OK and remembers what it showed and how the dialog looked
// meanwhile. `while_open` runs when a box comes up.
class BoxRecorder {
public:
    explicit BoxRecorder(ChangePasswordDialog* dialog = nullptr)
        : _answerer([this, dialog](QWidget* modal) {
              auto* box = qobject_cast<QMessageBox*>(modal);
              if (!box) return;
              Box seen{box->windowTitle(), box->text(), box->icon(), box->textFormat(), true, QString()};
              if (dialog) {
                  seen.buttons_enabled = change_button(*dialog)->isEnabled() || cancel_button(*dialog)->isEnabled();
                  seen.change_text = change_button(*dialog)->text();
              }
              boxes << seen;
              if (while_open) while_open();
              // Answered a moment later, so that what happens meanwhile meets a free answerer.
              QTimer::singleShot(30, box, [box] { box->button(QMessageBox::Ok)->click(); });
          }) {}
    QList<Box> boxes;
    std::function<void()> while_open;

private:
    zmtest::ModalAnswerer _answerer;
};

enum class Press { Button, ReturnInConfirmation };

void attempt(ChangePasswordDialog& dialog, const QString& current, const QString& next, const QString& confirm,
             Press press = Press::Button) {
    current_password_input(dialog)->setText(current);
    new_password_input(dialog)->setText(next);
    confirm_password_input(dialog)->setText(confirm);
    if (press == Press::Button) QTest::mouseClick(change_button(dialog), Qt::LeftButton);
    else QTest::keyClick(confirm_password_input(dialog), Qt::Key_Return);
    // The change runs off the window's thread; its answer comes back through the event loop.
    EXPECT_TRUE(zmtest::wait_until([&dialog] { return !dialog.change_in_progress(); }, 30000));
}

// A change-password route that holds each request until the test lets it go (or 15 s pass,
// less than the client's own time-out), then answers with success.
class HeldChange {
public:
    void install(zmtest::TestServer& server) {
        server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) {
            zmtest::reply_json(res, 200, zmtest::signin_body());
        });
        server.on("/api/auth/change-password", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(_mutex);
            ++_holding;
            _changed.notify_all();
            _changed.wait_for(lock, std::chrono::seconds(15), [this] { return _released; });
            --_holding;
            zmtest::reply_json(res, 200, {{"success", true}, {"message", "Password changed successfully"}});
        });
    }
    bool holding() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _holding > 0;
    }
    void release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    ~HeldChange() { release(); }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _holding = 0;
    bool _released = false;
};

// Which fields still hold what was typed: "ccc" all kept, "-" for an emptied one.
QString kept(const ChangePasswordDialog& dialog, const QString& current, const QString& next, const QString& confirm) {
    QString out;
    out += current_password_input(dialog)->text() == current  ? 'c'
           : current_password_input(dialog)->text().isEmpty() ? '-'
                                                              : '?';
    out += new_password_input(dialog)->text() == next ? 'c' : new_password_input(dialog)->text().isEmpty() ? '-' : '?';
    out += confirm_password_input(dialog)->text() == confirm  ? 'c'
           : confirm_password_input(dialog)->text().isEmpty() ? '-'
                                                              : '?';
    return out;
}

QString focused(const ChangePasswordDialog& dialog) {
    return dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString("<none>");
}

void expect_ready(const ChangePasswordDialog& dialog) {
    EXPECT_TRUE(change_button(dialog)->isEnabled());
    EXPECT_TRUE(cancel_button(dialog)->isEnabled());
    EXPECT_EQ(change_button(dialog)->text(), "Change Password");
}

// Every line printed and every log file under the application root.
QString all_output(const zmtest::ConsoleCapture& console) {
    QString out = console.lines().join('\n');
    QDirIterator it(qEnvironmentVariable("ZELTMORIVA_APP_ROOT"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out += zmtest::read_text(it.next());
    return out;
}

}  // namespace

TEST(ChangePasswordDialog, BuiltAsDescribed) {
    ChangePasswordDialog dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Change Password");
    EXPECT_EQ(dialog.minimumSize(), QSize(500, 400));
    EXPECT_EQ(dialog.maximumSize(), QSize(500, 400));
    EXPECT_TRUE(dialog.isModal());
    for (QLineEdit* field :
         {current_password_input(dialog), new_password_input(dialog), confirm_password_input(dialog)}) {
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_EQ(field->height(), 50);
    }
    EXPECT_EQ(new_password_input(dialog)->placeholderText(), "Enter your new password (min 8 characters)");
    for (QPushButton* button : {change_button(dialog), cancel_button(dialog)}) {
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
        EXPECT_EQ(button->height(), 45);
    }
    EXPECT_TRUE(change_button(dialog)->styleSheet().contains("#5e68f9"));  // tokens resolved
    EXPECT_FALSE(change_button(dialog)->styleSheet().contains("$"));
}

TEST(ChangePasswordDialog, LocalChecksInOrder) {
    const QString emoji = QString::fromUtf8("\U0001F600");  // one character, two UTF-16 units
    struct Row {
        const char* name;
        QString current, next, confirm;
        const char* text;
        const char* focus;
        const char* fields;
    } rows[] = {
        {"current empty", "", "newpassword1", "newpassword1", "Please enter your current password.",
         "current_password_input", "ccc"},
        {"current blanks only", "   ", "newpassword1", "newpassword1", "Please enter your current password.",
         "current_password_input", "ccc"},
        {"new empty", "old-pass-1", "", "", "Please enter a new password.", "new_password_input", "ccc"},
        {"new of 8 blanks", "old-pass-1", "        ", "        ", "Please enter a new password.", "new_password_input",
         "ccc"},
        {"new of 7", "old-pass-1", "abcdefg", "abcdefg", "New password must be at least 8 characters long.",
         "new_password_input", "ccc"},
        {"7 characters with an emoji (8 UTF-16 units)", "old-pass-1", "abcdef" + emoji, "abcdef" + emoji,
         "New password must be at least 8 characters long.", "new_password_input", "ccc"},
        {"7 after trimming", "old-pass-1", "  abcdefg  ", "  abcdefg  ",
         "New password must be at least 8 characters long.", "new_password_input", "ccc"},
        {"confirmation differs in letter case only", "old-pass-1", "Newpassword1", "newpassword1",
         "New passwords do not match.", "confirm_password_input", "cc-"},
        {"same as current", "samepass1", "samepass1", "samepass1",
         "New password must be different from current password.", "new_password_input", "c--"},
        {"same as current after trimming", " samepass1 ", "samepass1", "samepass1",
         "New password must be different from current password.", "new_password_input", "c--"},
    };
    for (const Press press : {Press::Button, Press::ReturnInConfirmation}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (press == Press::Button ? " (button)" : " (Return)"));
            ChangePasswordDialog dialog(nullptr);
            dialog.show();
            BoxRecorder recorder(&dialog);
            attempt(dialog, row.current, row.next, row.confirm, press);
            ASSERT_EQ(recorder.boxes.size(), 1);
            EXPECT_EQ(recorder.boxes[0].title, "Validation Error");
            EXPECT_EQ(recorder.boxes[0].icon, QMessageBox::Warning);
            EXPECT_EQ(recorder.boxes[0].text, row.text);
            EXPECT_EQ(kept(dialog, row.current, row.next, row.confirm), row.fields);
            EXPECT_EQ(focused(dialog), row.focus);
            EXPECT_TRUE(dialog.isVisible());  // a failed check leaves the dialog open
            expect_ready(dialog);
        }
    }
}

TEST(ChangePasswordDialog, WithoutClientAnUnexpectedErrorEmptiesEverything) {
    const QString eight = "abcdefg" + QString::fromUtf8("\U0001F600");  // 8 characters pass the length check
    ChangePasswordDialog dialog(nullptr);
    dialog.show();
    BoxRecorder recorder(&dialog);
    attempt(dialog, "old-pass-1", eight, eight);
    ASSERT_EQ(recorder.boxes.size(), 1);
    EXPECT_EQ(recorder.boxes[0].title, "Error");
    EXPECT_EQ(recorder.boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(recorder.boxes[0].text.startsWith("An unexpected error occurred: "))
        << recorder.boxes[0].text.toStdString();
    EXPECT_FALSE(recorder.boxes[0].buttons_enabled);
    EXPECT_EQ(recorder.boxes[0].change_text, "Changing...");
    EXPECT_EQ(kept(dialog, "old-pass-1", eight, eight), "---");
    EXPECT_EQ(focused(dialog), "current_password_input");
    EXPECT_TRUE(dialog.isVisible());
    expect_ready(dialog);
}

TEST(ChangePasswordDialog, CancelAndEscapeReject) {
    for (const bool escape : {false, true}) {
        ChangePasswordDialog dialog(nullptr);
        QSignalSpy changed(&dialog, &ChangePasswordDialog::password_changed);
        zmtest::ModalAnswerer answer([escape, &dialog](QWidget* modal) {
            if (modal != &dialog) return;
            if (escape) QTest::keyClick(current_password_input(dialog), Qt::Key_Escape);
            else QTest::mouseClick(cancel_button(dialog), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_EQ(changed.count(), 0);
    }
}

class ChangePasswordWithServer : public zmtest::ApiTest {
protected:
    // The service answers the change with `reply`; sign-in always succeeds.
    void serve(const QJsonObject& reply) {
        server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) {
            zmtest::reply_json(res, 200, zmtest::signin_body());
        });
        server.on("/api/auth/change-password",
                  [reply](const httplib::Request&, httplib::Response& res) { zmtest::reply_json(res, 200, reply); });
        connect();
        sign_in();
    }
};

TEST_F(ChangePasswordWithServer, ServerRefusalsPrepareTheFieldsAndShowTheTextUnchanged) {
    struct Row {
        const char* error;
        const char* fields;
        const char* focus;
    } rows[] = {
        {"Current password is incorrect", "-cc", "current_password_input"},
        {"CURRENT PASSWORD IS INCORRECT!", "-cc", "current_password_input"},
        {"New password is too weak <b>really</b>", "c--", "new_password_input"},
        {"The new password must differ from the current password", "---", "current_password_input"},
        {"Account locked", "---", "current_password_input"},
    };
    std::mutex mutex;
    QString error_text;
    server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) {
        zmtest::reply_json(res, 200, zmtest::signin_body());
    });
    server.on("/api/auth/change-password", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        zmtest::reply_json(res, 200, {{"success", false}, {"error", error_text}});
    });
    connect();
    sign_in();
    size_t calls = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        {
            std::lock_guard<std::mutex> lock(mutex);
            error_text = row.error;
        }
        ChangePasswordDialog dialog(client.get());
        dialog.show();
        QSignalSpy changed(&dialog, &ChangePasswordDialog::password_changed);
        BoxRecorder recorder(&dialog);
        // Return in a field while the attempt runs starts no second one.
        recorder.while_open = [&dialog, &recorder] {
            if (recorder.boxes.size() == 1)
                QTimer::singleShot(0, &dialog, [&dialog] { emit confirm_password_input(dialog)->returnPressed(); });
        };
        attempt(dialog, "old-pass-1", "newpassword1", "newpassword1");
        ASSERT_EQ(recorder.boxes.size(), 1);
        EXPECT_EQ(server.count("/api/auth/change-password"), ++calls);
        EXPECT_EQ(recorder.boxes[0].title, "Error");
        EXPECT_EQ(recorder.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(recorder.boxes[0].text, row.error);
        EXPECT_EQ(recorder.boxes[0].format, Qt::PlainText);
        EXPECT_FALSE(recorder.boxes[0].buttons_enabled);
        EXPECT_EQ(recorder.boxes[0].change_text, "Changing...");
        EXPECT_EQ(kept(dialog, "old-pass-1", "newpassword1", "newpassword1"), row.fields);
        EXPECT_EQ(focused(dialog), row.focus);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_TRUE(dialog.isVisible());
        expect_ready(dialog);
    }
    EXPECT_FALSE(all_output(console).contains("newpassword1"));
    EXPECT_FALSE(all_output(console).contains("old-pass-1"));
}

TEST_F(ChangePasswordWithServer, SuccessSendsTrimmedPasswordsAndShowsTwoBoxes) {
    serve({{"success", true}, {"message", "Password changed successfully"}});
    QWidget tracker;
    bool changed = false;
    BoxRecorder recorder;
    // The opener's modal run: fill in the dialog like a user and press Return.
    zmtest::ModalAnswerer fill([&](QWidget* modal) {
        if (auto* dialog = qobject_cast<ChangePasswordDialog*>(modal)) {
            current_password_input(*dialog)->setText("  old-pass-1 ");
            new_password_input(*dialog)->setText(" newpassword1  ");
            confirm_password_input(*dialog)->setText("newpassword1");
            QTest::keyClick(new_password_input(*dialog), Qt::Key_Return);
        }
    });
    changed = run_change_password_dialog(client.get(), &tracker);
    EXPECT_TRUE(changed);
    const QList<Box>& boxes = recorder.boxes;
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0].title, "Success");
    EXPECT_EQ(boxes[0].text, "Password changed successfully!");
    EXPECT_EQ(boxes[1].title, "Success");
    EXPECT_EQ(boxes[1].text, PASSWORD_CHANGED_FOLLOW_UP);

    const auto seen = server.seen();
    const auto sent =
        std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/api/auth/change-password"; });
    ASSERT_NE(sent, seen.end());
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(sent->body)).object();
    EXPECT_EQ(body.value("current_password").toString(), "old-pass-1");
    EXPECT_EQ(body.value("new_password").toString(), "newpassword1");
    EXPECT_FALSE(all_output(console).contains("newpassword1"));
    EXPECT_FALSE(all_output(console).contains("old-pass-1"));
}

TEST(ChangePasswordWithService, RealChangeThenSignInWithTheNewPassword) {
    zmtest::ConsoleCapture console;
    QTemporaryDir dir;
    devserver::Settings settings;
    settings.port = 0;
    settings.data_file = dir.filePath("service.db");
    devserver::DevServer service(settings);
    service.start();
    zmtest::ScopedEnv url("ZELTMORIVA_API_URL", service.base_url());
    const QString new_password = "fresh-Pass-42";

    APIClient client;
    client.set_credential_store(std::make_shared<zmtest::RecordingCredentialStore>());
    ASSERT_TRUE(client.authenticate(settings.demo_email, settings.demo_password).value("success").toBool());

    ChangePasswordDialog dialog(&client);
    QSignalSpy changed(&dialog, &ChangePasswordDialog::password_changed);
    BoxRecorder recorder(&dialog);
    zmtest::ModalAnswerer fill([&](QWidget* modal) {
        if (modal == &dialog) attempt(dialog, settings.demo_password, new_password, new_password);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(recorder.boxes.size(), 1);
    EXPECT_EQ(recorder.boxes[0].text, "Password changed successfully!");
    expect_ready(dialog);

    APIClient fresh;
    fresh.set_credential_store(std::make_shared<zmtest::RecordingCredentialStore>());
    EXPECT_EQ(fresh.authenticate(settings.demo_email, settings.demo_password).value("error").toString(),
              "Invalid email or password");
    EXPECT_TRUE(fresh.authenticate(settings.demo_email, new_password).value("success").toBool());
    EXPECT_FALSE(all_output(console).contains(new_password));
    service.stop();
}

// The request waits on the service while the window goes on: the press returns at once, the
// dialog shows it is busy, and the answer arrives as a queued call.
TEST_F(ChangePasswordWithServer, TheChangeRunsWhileTheWindowKeepsAnswering) {
    HeldChange held;
    held.install(server);
    connect();
    sign_in();
    ChangePasswordDialog dialog(client.get());
    dialog.show();
    QSignalSpy changed(&dialog, &ChangePasswordDialog::password_changed);
    BoxRecorder recorder(&dialog);
    current_password_input(dialog)->setText("old-pass-1");
    new_password_input(dialog)->setText("newpassword1");
    confirm_password_input(dialog)->setText("newpassword1");
    QTest::mouseClick(change_button(dialog), Qt::LeftButton);

    // Events are handled while the service still holds the request.
    ASSERT_TRUE(zmtest::wait_until([&] { return held.holding(); }, 10000));
    bool turned_while_held = false;
    QTimer::singleShot(0, &dialog, [&] { turned_while_held = held.holding(); });
    ASSERT_TRUE(zmtest::wait_until([&] { return turned_while_held; }, 10000));
    EXPECT_TRUE(dialog.change_in_progress());
    EXPECT_EQ(change_button(dialog)->text(), "Changing...");
    EXPECT_FALSE(change_button(dialog)->isEnabled());
    EXPECT_FALSE(cancel_button(dialog)->isEnabled());
    EXPECT_TRUE(recorder.boxes.isEmpty());

    held.release();
    ASSERT_TRUE(zmtest::wait_until([&] { return !dialog.change_in_progress(); }, 30000));
    ASSERT_EQ(recorder.boxes.size(), 1);
    EXPECT_EQ(recorder.boxes[0].text, "Password changed successfully!");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// Closed (Escape) and gone while its request waits: the request ends alone, and its answer
// reaches nothing.
TEST_F(ChangePasswordWithServer, ClosingTheDialogWhileTheChangeRunsIsSafe) {
    HeldChange held;
    held.install(server);
    connect();
    sign_in();
    BoxRecorder recorder;
    auto* window = new QWidget;
    QPointer<ChangePasswordDialog> dialog = new ChangePasswordDialog(client.get(), window);
    dialog->show();
    current_password_input(*dialog)->setText("old-pass-1");
    new_password_input(*dialog)->setText("newpassword1");
    confirm_password_input(*dialog)->setText("newpassword1");
    QTest::mouseClick(change_button(*dialog), Qt::LeftButton);
    ASSERT_TRUE(zmtest::wait_until([&] { return held.holding(); }, 10000));

    QTest::keyClick(current_password_input(*dialog), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(dialog->change_in_progress());
    EXPECT_TRUE(cancel_button(*dialog)->isEnabled());
    delete window;  // the window that opened it goes, and the dialog with it
    EXPECT_TRUE(dialog.isNull());

    held.release();
    ASSERT_TRUE(zmtest::wait_until([] { return BackgroundCall::running() == 0; }, 30000));
    QCoreApplication::processEvents();  // the answer's queued call, had it been sent anywhere
    EXPECT_TRUE(recorder.boxes.isEmpty());
}

// A service that never answers does not leave the dialog busy for good.
TEST_F(ChangePasswordWithServer, TheWaitForTheAnswerIsBounded) {
    HeldChange held;
    held.install(server);
    connect();
    sign_in();
    ChangePasswordDialog::set_answer_wait_for_tests(300);
    ChangePasswordDialog dialog(client.get());
    dialog.show();
    BoxRecorder recorder(&dialog);
    attempt(dialog, "old-pass-1", "newpassword1", "newpassword1");
    ChangePasswordDialog::set_answer_wait_for_tests(75000);
    ASSERT_EQ(recorder.boxes.size(), 1);
    EXPECT_EQ(recorder.boxes[0].title, "Error");
    EXPECT_EQ(recorder.boxes[0].text, "An unexpected error occurred: the server did not answer in time");
    EXPECT_EQ(kept(dialog, "old-pass-1", "newpassword1", "newpassword1"), "---");
    EXPECT_TRUE(dialog.isVisible());
    expect_ready(dialog);
    held.release();
    ASSERT_TRUE(zmtest::wait_until([] { return BackgroundCall::running() == 0; }, 30000));
}
