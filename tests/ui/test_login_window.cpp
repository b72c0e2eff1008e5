// The form as laid out, the local checks with their boxes and focus, the brand lockup and the
// loading screen, and the guard against a second attempt.
#include "ui/auth_thread.h"
#include "ui/brand_lockup.h"
#include "ui/loading_screen.h"
#include "ui/login_fixture.h"
#include "ui/login_window_access.h"
#include "ui/styles.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QTest>

#include <atomic>
#include <thread>

using namespace zm;
using zmtest::email_input;
using zmtest::login_btn;
using zmtest::LoginTest;
using zmtest::password_input;
using zmtest::remember_me_checkbox;
using zmtest::spinner_label;
using zmtest::status_label;

namespace {

void expect_frame(QWidget* window, QLayout* layout) {
    EXPECT_EQ(window->windowTitle(), "ZeltMoriva Tracker v3.3");
    EXPECT_EQ(window->minimumSize(), QSize(400, 600));
    EXPECT_EQ(window->maximumSize(), QSize(400, 600));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(40, 80, 40, 40));
    EXPECT_EQ(layout->spacing(), 20);
    EXPECT_NE(layout->itemAt(layout->count() - 1)->spacerItem(), nullptr) << "ends with a stretch";
}

}  // namespace

TEST_F(LoginTest, FormIsLaidOutAsDesigned) {
    LoginWindow& w = make_window();
    EXPECT_FALSE(w.isVisible()) << "construction shows nothing";
    expect_frame(&w, w.layout());
    EXPECT_EQ(w.styleSheet(), get_login_stylesheet());
    QLayout* layout = w.layout();
    ASSERT_EQ(layout->count(), 7);
    auto* lockup = qobject_cast<BrandLockup*>(layout->itemAt(0)->widget());
    ASSERT_NE(lockup, nullptr);
    EXPECT_EQ(lockup->wordmark_label()->font().pointSize(), 22);
    auto* subtitle = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), "Sign in to start tracking your time");
    EXPECT_EQ(subtitle->alignment(), Qt::AlignCenter);
    EXPECT_EQ(subtitle->styleSheet(), "color: #667085; margin-bottom: 40px;");
    EXPECT_EQ(layout->itemAt(2)->widget(), email_input(w));
    EXPECT_EQ(layout->itemAt(3)->widget(), password_input(w));
    EXPECT_EQ(layout->itemAt(4)->widget(), remember_me_checkbox(w));
    EXPECT_EQ(layout->itemAt(5)->widget(), login_btn(w));

    EXPECT_EQ(email_input(w)->placeholderText(), "Email *");
    EXPECT_EQ(password_input(w)->placeholderText(), "Password *");
    EXPECT_EQ(password_input(w)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(remember_me_checkbox(w)->text(), "Remember me");
    EXPECT_FALSE(remember_me_checkbox(w)->isChecked());
    const QString box_style = remember_me_checkbox(w)->styleSheet();
    for (const char* rule :
         {"QCheckBox { color: #667085; font-size: 12px; margin-top: 10px; spacing: 8px;",
          "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid #e4e7ec; border-radius: 2px; "
          "background-color: white; }",
          "QCheckBox::indicator:hover { border: 1px solid #5e68f9; background-color: #eef0fe; }",
          "background-color: #5e68f9; image: none; }",
          "QCheckBox::indicator:checked:hover { border: 1px solid #4c56f0; background-color: #4c56f0; }"})
        EXPECT_TRUE(box_style.contains(rule)) << rule;
    EXPECT_FALSE(box_style.contains('$'));
    EXPECT_EQ(login_btn(w)->text(), "SIGN IN");
    EXPECT_EQ(login_btn(w)->objectName(), "loginBtn");
    EXPECT_EQ(login_btn(w)->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(login_btn(w)->isEnabled());
}

TEST_F(LoginTest, BrandLockupWithAndWithoutTheLogo) {
    // The test application root has no logo.png: the wordmark stands alone, centred.
    BrandLockup bare(48, 22);
    EXPECT_EQ(bare.image_label(), nullptr);
    EXPECT_EQ(bare.layout()->count(), 1);
    QLabel* word = bare.wordmark_label();
    EXPECT_EQ(word->text(), "Zelt<i>Moriva</i>");
    EXPECT_EQ(word->textFormat(), Qt::RichText);
    EXPECT_EQ(word->alignment(), Qt::AlignCenter);
    EXPECT_EQ(word->font().family(), "system");
    EXPECT_EQ(word->font().pointSize(), 22);
    EXPECT_TRUE(word->font().bold());
    EXPECT_EQ(word->styleSheet(), "color: #101828;");
    EXPECT_EQ(bare.layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(bare.layout()->spacing(), 12);

    zmtest::ScopedEnv root("ZELTMORIVA_APP_ROOT", QStringLiteral(ZELTMORIVA_PROJECT_ROOT));
    BrandLockup full;  // defaults: 56 px, 24 pt
    ASSERT_NE(full.image_label(), nullptr);
    const QSize picture = full.image_label()->pixmap(Qt::ReturnByValue).size();
    EXPECT_EQ(std::max(picture.width(), picture.height()), 56);
    EXPECT_EQ(full.layout()->indexOf(full.image_label()), 0);
    EXPECT_EQ(full.wordmark_label()->font().pointSize(), 24);
}

TEST_F(LoginTest, LoadingScreenIsLaidOutAsDesigned) {
    LoadingScreen screen;
    screen.setWindowTitle("ZeltMoriva Tracker v3.3");
    expect_frame(&screen, screen.layout());
    EXPECT_EQ(screen.styleSheet(), "QWidget { background-color: #f2f4f7; color: #101828; }");
    QLayout* layout = screen.layout();
    ASSERT_EQ(layout->count(), 5);
    auto* lockup = qobject_cast<BrandLockup*>(layout->itemAt(0)->widget());
    ASSERT_NE(lockup, nullptr);
    EXPECT_EQ(lockup->wordmark_label()->font().pointSize(), 24);
    struct Row {
        int index;
        QString text;
        int points;
        const char* style;
    } rows[] = {
        {1, "Signing you in...", 16, "color: #667085; margin-bottom: 40px;"},
        {2, QString::fromUtf8("\u2022 \u2022 \u2022"), 24, "color: #5e68f9; margin-bottom: 40px;"},
        {3, "Checking stored credentials...", 12, "color: #98a2b3;"},
    };
    for (const Row& row : rows) {
        auto* label = qobject_cast<QLabel*>(layout->itemAt(row.index)->widget());
        ASSERT_NE(label, nullptr) << row.index;
        EXPECT_EQ(label->text(), row.text);
        EXPECT_EQ(label->alignment(), Qt::AlignCenter);
        EXPECT_EQ(label->font().family(), "system");
        EXPECT_EQ(label->font().pointSize(), row.points);
        EXPECT_EQ(label->styleSheet(), row.style);
    }
    EXPECT_EQ(layout->itemAt(2)->widget(), spinner_label(screen));
    EXPECT_EQ(layout->itemAt(3)->widget(), status_label(screen));
    screen.update_status("Authenticating with server...");
    EXPECT_EQ(status_label(screen)->text(), "Authenticating with server...");
}

TEST_F(LoginTest, EmailPattern) {
    struct Case {
        const char* email;
        bool valid;
    } cases[] = {
        {"ana@example.com", true},        {"a.b_c%d+e-f@sub.ex-ample.co", true},
        {"ana@example.c", false},         {"ana@example", false},
        {"ana.example.com", false},       {"ana@@example.com", false},
        {"an a@example.com", false},      {"ana@example.c0m", false},
        {"jos\u00e9@example.com", false}, {"ana@example.com x", false},
        {"@example.com", false},          {"ana@.com", false},
        {"ana@example.", false},          {"ana@a..com", true},
        {"ana@exa_mple.com", false},      {"ana@example.museum", true},
        {"ana@ex\u00e4mple.com", false},  {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginWindow::is_valid_email(QString::fromUtf8(c.email)), c.valid) << c.email;
}

TEST_F(LoginTest, LocalChecksInOrderWithTheirBoxesAndFocus) {
    LoginWindow& w = make_window();
    w.show();
    enum Focus { EmailField, PasswordField, Button };
    struct Case {
        const char* email;
        const char* password;
        bool with_client;
        QMessageBox::Icon icon;
        const char* title;
        const char* text;
        Focus focus;
    } cases[] = {
        {"", "", true, QMessageBox::Warning, "Missing Information", "Please enter both email and password.",
         EmailField},
        {"   ", " \t ", true, QMessageBox::Warning, "Missing Information", "Please enter both email and password.",
         EmailField},
        {"  ", "pw", true, QMessageBox::Warning, "Missing Email", "Please enter your email address.", EmailField},
        {"ana@example.com", "   ", true, QMessageBox::Warning, "Missing Password", "Please enter your password.",
         PasswordField},
        {"ana@example.c", "pw", true, QMessageBox::Warning, "Invalid Email Format",
         "Please enter a valid email address (e.g., name@example.com)", EmailField},
        {"ana+x%y@example.com", "pw", false, QMessageBox::Critical, "Login Error", "API client not initialized.",
         Button},
    };
    client_for(QString("http://127.0.0.1:%1/api").arg(zmtest::refused_port()));
    for (const Case& c : cases) {
        boxes.clear();
        w.set_api_client(c.with_client ? client.get() : nullptr);
        email_input(w)->setText(c.email);
        password_input(w)->setText(c.password);
        w.handle_login();
        ASSERT_EQ(boxes.size(), 1) << c.title;
        EXPECT_EQ(boxes[0].icon, c.icon) << c.title;
        EXPECT_EQ(boxes[0].title, c.title);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].format, Qt::PlainText);
        QWidget* expected = c.focus == EmailField      ? static_cast<QWidget*>(email_input(w))
                            : c.focus == PasswordField ? static_cast<QWidget*>(password_input(w))
                                                       : static_cast<QWidget*>(login_btn(w));
        EXPECT_EQ(w.focusWidget(), expected) << c.title;
        EXPECT_FALSE(w.attempt_in_progress()) << c.title;
        EXPECT_TRUE(login_btn(w)->isEnabled());
        if (QString(c.title) == "Invalid Email Format") {
            EXPECT_EQ(email_input(w)->selectedText(), c.email);
        }
    }
}

TEST_F(LoginTest, ReturnSignsInFromThePasswordFieldOnlyAndOnlyOnce) {
    zmtest::TestServer server;
    std::atomic<bool> release{false};
    server.on("/api/auth/signin/desktop", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_header("X-App-Version", "3.2");  // an optional update: a dialog with its own event loop
        res.status = 200;
        res.set_content(
            R"({"token": {"token": "acc-1"}, "refresh_token": "ref-1", "user": {"id": 7, "email": "ana@example.com"}})",
            "application/json");
    });
    server.start();
    APIClient& api = client_for(server.base_url());
    LoginWindow& w = make_window();
    w.set_api_client(&api);
    ASSERT_TRUE(w.isVisible());
    email_input(w)->setText("ana@example.com");
    password_input(w)->setText("  pw-secret \t");

    QTest::keyClick(email_input(w), Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_FALSE(w.attempt_in_progress());
    EXPECT_TRUE(boxes.isEmpty());

    QTest::keyClick(password_input(w), Qt::Key_Return);
    EXPECT_TRUE(w.attempt_in_progress());
    EXPECT_FALSE(login_btn(w)->isEnabled());
    EXPECT_EQ(login_btn(w)->text(), "SIGNING IN...");
    ASSERT_TRUE(zmtest::wait_until([&] { return server.count("/api/auth/signin/desktop") == 1; }, 5000));
    // Return again, a click and a direct call while the first attempt runs: nothing new starts.
    QTest::keyClick(password_input(w), Qt::Key_Return);
    QTest::mouseClick(login_btn(w), Qt::LeftButton);
    w.handle_login();
    w.auto_login("ana@example.com", "pw-secret");

    // While the update offer is open, the button is enabled again but the attempt still runs.
    bool guarded_in_dialog = false;
    on_modal = [&](QWidget*) {
        guarded_in_dialog = w.attempt_in_progress() && login_btn(w)->isEnabled();
        w.handle_login();
    };
    release = true;
    ASSERT_TRUE(wait_for_answer());
    EXPECT_TRUE(guarded_in_dialog);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].title, "Update Available");
    EXPECT_EQ(successes->size(), 1);
    EXPECT_EQ(successes->at(0).at(0).toMap().value("email").toString(), "ana@example.com");
    EXPECT_EQ(server.count("/api/auth/signin/desktop"), 1u);
    // The password was sent trimmed; "Remember me" was off, so nothing was written.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(server.seen().at(0).body))
                  .object()
                  .value("password")
                  .toString(),
              "pw-secret");
    EXPECT_FALSE(QFile::exists(remembered_path()));
    EXPECT_TRUE(login_btn(w)->isEnabled());
    EXPECT_EQ(login_btn(w)->text(), "SIGN IN");
}

TEST_F(LoginTest, AWindowClosedDuringAnAttemptLetsItFinishAlone) {
    zmtest::TestServer server;
    std::atomic<bool> release{false};
    server.on("/api/auth/signin/desktop", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.status = 401;
    });
    server.start();
    APIClient& api = client_for(server.base_url());
    {
        LoginWindow& w = make_window();
        w.set_api_client(&api);
        email_input(w)->setText("ana@example.com");
        password_input(w)->setText("pw-secret");
        w.handle_login();
        ASSERT_TRUE(zmtest::wait_until([&] { return server.count("/api/auth/signin/desktop") == 1; }, 5000));
        successes.reset();
        window.reset();  // the attempt is still waiting for its answer
    }
    EXPECT_EQ(AuthThread::running_attempts(), 1);
    release = true;
    // The run ends alone; its answer reaches no window and opens no box.
    ASSERT_TRUE(zmtest::wait_until([] { return AuthThread::running_attempts() == 0; }, 10000));
    QTest::qWait(50);
    EXPECT_TRUE(boxes.isEmpty());
}
