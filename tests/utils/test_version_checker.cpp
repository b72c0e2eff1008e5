#include "support/console_capture.h"
#include "support/modal.h"
#include "support/temp_dir.h"
#include "ui/update_dialog.h"
#include "utils/version_checker.h"
#include "version_config.h"

#include <QDesktopServices>
#include <QDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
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
        std::unique_ptr<QDialog> dialog(build_update_dialog(result, c.forced));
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
            VersionChecker checker(show_update_prompt);  // an instance of its own, as the login window and client have
            if (checker.show_update_dialog(checker.check_version(mismatch))) ++went_on;
            ++answers;
        });
    ASSERT_TRUE(zmtest::wait_until([&] { return answers == 2; }, 20000));
    for (auto& t : threads) t.join();
    // Threads do not wait for the answer: the GUI thread shows the offer and acts on it.
    ASSERT_TRUE(zmtest::wait_until([&] { return !urls.opened.isEmpty(); }, 20000));
    VersionChecker third(show_update_prompt);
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
    EXPECT_TRUE(VersionChecker(show_update_prompt).show_update_dialog({{"action", "none"}}));
    EXPECT_EQ(boxes, 0);
    open_download_page(DOWNLOAD_URL);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(shown,
              "Download Page|Please visit the following URL to download the update:\n\n"
              "https://tracker.zeltmoriva.example/download");
}

// A required update is offered through the prompt, however it is answered, and the answer is
// always "close": the checker itself ends nothing (the caller hands that to the controller).
TEST_F(VersionCheckerTest, ForcedUpdateIsOfferedAndAnswersClose) {
    UrlRecorder urls;
    QDesktopServices::setUrlHandler("https", &urls, "open");
    const ResponseHeaders forced{{"x-app-version", "3.4"}, {"X-FORCE-UPDATE", "True"}};
    for (const QString answer : {"Close App", "Escape", "Download Update"}) {
        urls.opened.clear();
        QStringList titles;
        zmtest::ModalAnswerer answerer([&](QWidget* dialog) {
            titles << dialog->windowTitle();
            if (answer == "Escape") zmtest::press_escape(dialog);
            else zmtest::click_button(dialog, answer);
        });
        VersionChecker checker(show_update_prompt);
        EXPECT_FALSE(checker.show_update_dialog(checker.check_version(forced))) << answer.toStdString();
        EXPECT_EQ(titles, QStringList({"Critical Update Required"})) << answer.toStdString();
        EXPECT_EQ(urls.opened.size(), answer == "Download Update" ? 1 : 0) << answer.toStdString();
    }
}

// Without a prompt (a client of its own) nothing is shown; the answers stay the same.
TEST_F(VersionCheckerTest, WithoutAPromptNothingIsShown) {
    int boxes = 0;
    zmtest::ModalAnswerer answerer([&](QWidget* box) {
        ++boxes;
        zmtest::press_escape(box);
    });
    std::vector<std::pair<QVariantMap, bool>> offered;
    VersionChecker stubbed([&](const QVariantMap& result, bool forced) { offered.emplace_back(result, forced); });
    VersionChecker bare;
    EXPECT_FALSE(bare.show_update_dialog(bare.check_version({{"X-App-Version", "3.4"}, {"X-Force-Update", "true"}})));
    EXPECT_TRUE(bare.show_update_dialog(bare.check_version({{"X-App-Version", "3.2"}})));
    EXPECT_FALSE(
        stubbed.show_update_dialog(stubbed.check_version({{"X-App-Version", "3.4"}, {"X-Force-Update", "true"}})));
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes, 0);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_TRUE(offered[0].second);
    EXPECT_EQ(offered[0].first.value("server_version").toString(), "3.4");
}

#include "test_version_checker.moc"
