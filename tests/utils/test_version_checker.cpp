#include "support/child_process.h"
#include "support/console_capture.h"
#include "support/modal.h"
#include "support/temp_dir.h"
#include "utils/version_checker.h"

#include <QDesktopServices>
#include <QDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zm;

namespace {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

class VersionCheckerTest : public ::testing::Test {
protected:
    void SetUp() override { VersionChecker::reset_optional_update_shown_for_tests(); }
    void TearDown() override { QDesktopServices::unsetUrlHandler("https"); }
    zmtest::ConsoleCapture console;
};

}  // namespace

TEST_F(VersionCheckerTest, CheckVersionTable) {
    struct Case {
        ResponseHeaders headers;
        const char* action;
        QVariant server;
        bool force;
    } cases[] = {
        {{}, "none", QVariant(), false},
        {{{"X-App-Version", ""}}, "none", QVariant(), false},
        {{{"X-App-Version", "3.3"}, {"X-Force-Update", "true"}}, "none", "3.3", true},
        {{{"X-App-Version", "3.2"}}, "optional_update", "3.2", false},
        {{{"x-app-version", "3.4"}, {"x-force-update", "TRUE"}}, "force_update", "3.4", true},
        {{{"X-APP-VERSION", "3.4"}, {"X-Force-Update", "yes"}}, "optional_update", "3.4", false},
        {{{"X-App-Version", "3.30"}}, "optional_update", "3.30", false},  // text, not numbers
    };
    VersionChecker checker;
    for (const Case& c : cases) {
        const QVariantMap result = checker.check_version(c.headers);
        EXPECT_EQ(result.value("action").toString(), c.action) << c.action << " " << c.server.toString().toStdString();
        EXPECT_EQ(result.value("server_version"), c.server);
        EXPECT_EQ(result.value("force_update").toBool(), c.force);
        EXPECT_EQ(result.value("current_version").toString(), "3.3");
        EXPECT_FALSE(result.contains("error"));
    }
}

TEST_F(VersionCheckerTest, DialogsShowTheirTextsAndAnswerClicksAndEscape) {
    struct Case {
        bool forced;
        const char* title;
        const char* line;
        const char* right;
    } cases[] = {
        {true, "Critical Update Required", "A critical update is available for ZeltMoriva Tracker.", "Close App"},
        {false, "Update Available", "A new version of ZeltMoriva Tracker is available.", "Continue"},
    };
    const QVariantMap result{{"action", "optional_update"}, {"current_version", "3.3"}, {"server_version", QVariant()}};
    for (const Case& c : cases) {
        std::unique_ptr<QDialog> dialog(VersionChecker::build_update_dialog(result, c.forced));
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(dialog->size(), QSize(500, 300));
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
        EXPECT_EQ(dialog->parentWidget(), nullptr);
        const QString text = zmtest::dialog_text(dialog.get());
        EXPECT_TRUE(text.contains(c.line)) << text.toStdString();
        EXPECT_TRUE(text.contains("<b>Current Version:</b> 3.3"));
        EXPECT_TRUE(text.contains("<b>Available Version:</b> Unknown"));
        EXPECT_TRUE(text.contains(c.forced ? "#dc3545" : "#17a2b8"));
        QStringList buttons;
        for (auto* b : dialog->findChildren<QPushButton*>()) buttons << b->text();
        EXPECT_EQ(buttons, QStringList({"Download Update", c.right}));

        const struct {
            std::function<void(QWidget*)> act;
            int expected;
        } answers[] = {
            {[](QWidget* d) { zmtest::click_button(d, "Download Update"); }, QDialog::Accepted},
            {[&](QWidget* d) { zmtest::click_button(d, c.right); }, QDialog::Rejected},
            {[](QWidget* d) { zmtest::press_escape(d); }, QDialog::Rejected},
        };
        for (const auto& answer : answers) {
            zmtest::ModalAnswerer answerer(answer.act);
            EXPECT_EQ(dialog->exec(), answer.expected) << c.title;
        }
    }
}

TEST_F(VersionCheckerTest, OptionalDialogIsShownOnceAcrossInstancesAndThreads) {
    UrlRecorder urls;
    QDesktopServices::setUrlHandler("https", &urls, "open");
    QStringList titles;
    zmtest::ModalAnswerer answerer([&](QWidget* dialog) {
        titles << dialog->windowTitle();
        zmtest::click_button(dialog, "Download Update");
    });
    const ResponseHeaders mismatch{{"X-App-Version", "3.2"}};
    std::atomic<int> answers{0}, went_on{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            VersionChecker checker;  // an instance of its own, as the login window and client have
            if (checker.show_update_dialog(checker.check_version(mismatch))) ++went_on;
            ++answers;
        });
    ASSERT_TRUE(zmtest::wait_until([&] { return answers == 2; }, 20000));
    for (auto& t : threads) t.join();
    // Threads do not wait for the answer: the GUI thread shows the offer and acts on it.
    ASSERT_TRUE(zmtest::wait_until([&] { return !urls.opened.isEmpty(); }, 20000));
    VersionChecker third;
    EXPECT_TRUE(third.show_update_dialog(third.check_version(mismatch)));
    EXPECT_EQ(titles, QStringList({"Update Available"}));
    EXPECT_EQ(went_on.load(), 2);
    EXPECT_EQ(urls.opened, QStringList({"https://tracker.zeltmoriva.example/download"}));
    EXPECT_EQ(console.count("Version checker: Action: optional_update"), 3);
}

TEST_F(VersionCheckerTest, DownloadPageFallsBackToAnInformationBox) {
    QTemporaryDir empty_path;
    zmtest::ScopedEnv path("PATH", empty_path.path());  // no browser to be found
    QString shown;
    int boxes = 0;
    zmtest::ModalAnswerer answerer([&](QWidget* box) {
        ++boxes;
        shown = box->windowTitle() + "|" + zmtest::dialog_text(box);
        zmtest::press_escape(box);
    });
    // Nothing to update: the answer is "go on" and no dialog opens.
    EXPECT_TRUE(VersionChecker().show_update_dialog({{"action", "none"}}));
    EXPECT_EQ(boxes, 0);
    VersionChecker()._open_download_page();
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(shown, "Download Page|Please visit the following URL to download the update:\n\n"
                     "https://tracker.zeltmoriva.example/download");
}

TEST(VersionCheckerProcess, ForcedUpdateEndsTheProcessWithStatusZero) {
    for (const char* answer : {"Close", "Escape", "Download"}) {
        QTemporaryDir home;
        zmtest::ChildProcess child;
        zmtest::run_to_end(child, ZELTMORIVA_UI_PROBE, {"force", answer},
                           {{"HOME", home.path()}, {"ZELTMORIVA_APP_ROOT", home.path()}}, 30000);
        EXPECT_TRUE(child.exited_normally()) << answer;
        EXPECT_EQ(child.exit_code(), 0) << answer << child.err().toStdString();
        EXPECT_TRUE(child.out().contains("PROBE dialog Critical Update Required")) << answer;
        EXPECT_TRUE(child.out().contains("Version checker: Action: force_update"));
        EXPECT_FALSE(child.out().contains("PROBE went on")) << answer;
        EXPECT_EQ(child.out().contains("PROBE opened https://tracker.zeltmoriva.example/download"),
                  std::string(answer) == "Download");
    }
}

#include "test_version_checker.moc"
