// The built application run as a child process: standard streams, log files, signals.
#include "app/startup.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <thread>

using zmtest::ChildProcess;

namespace {

const QString STARTED = "Main: ZeltMoriva Tracker v3.3 started";
const QString READY = "TimeTracker: Sync manager ready for offline-first interval storage";

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home.isValid()); }

    QMap<QString, QString> env() const {
        return {{"HOME", home.path()},
                {"LOCALAPPDATA", QString()},
                {"ZELTMORIVA_APP_ROOT", home.path()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"XDG_DATA_HOME", home.filePath("data")}};
    }
    QString log_dir() const { return home.filePath(".zeltmoriva"); }
    QString stdout_log() const { return zmtest::read_text(log_dir() + "/stdout.log"); }

    // Starts the app, waits until the controller is built (in stdout.log or on the terminal),
    // sends SIGTERM and waits for the end.
    void run_until_sigterm(ChildProcess& child, ChildProcess::Streams streams, int signo = SIGTERM) {
        const int earlier_starts = stdout_log().count(READY);
        child.start(ZELTMORIVA_APP_BINARY, {}, env(), streams);
        const bool started = zmtest::wait_until(
            [&] {
                child.drain();
                return stdout_log().count(READY) > earlier_starts || child.out().contains(READY.toUtf8());
            },
            30000);
        ASSERT_TRUE(started) << child.err().toStdString();
        child.send_signal(signo);
        ASSERT_TRUE(child.wait(20000));
    }

    QTemporaryDir home;
};

}  // namespace

TEST_F(AppProcessTest, WithoutTerminalStreamsGoToLogFilesAndSigtermExitsWithOne) {
    for (int run = 0; run < 2; ++run) {
        ChildProcess child;
        run_until_sigterm(child, ChildProcess::Streams::Pipes);
        EXPECT_TRUE(child.exited_normally());
        EXPECT_EQ(child.exit_code(), 1);
        EXPECT_TRUE(child.out().isEmpty()) << child.out().toStdString();
    }
    // Both runs appended: start line, then the signal line after a blank one and the cleanup.
    const QString out = stdout_log();
    EXPECT_EQ(out.count(STARTED + "\n"), 2) << out.toStdString();
    EXPECT_EQ(out.count("\n\nCaught signal 15!\nMain: Cleaning up time tracker resources...\n"), 2) << out.toStdString();
    EXPECT_EQ(out.count("Main: Database connection closed\n"), 2) << out.toStdString();
    EXPECT_TRUE(QFile::exists(log_dir() + "/stderr.log"));

    const QString app_log = zmtest::read_text(log_dir() + "/app.log");
    EXPECT_TRUE(QRegularExpression(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] zeltmoriva: )" +
                                   QRegularExpression::escape(STARTED))
                    .match(app_log).hasMatch()) << app_log.toStdString();
    const QStringList dated = QDir(home.filePath("logs")).entryList({"zeltmoriva_*.log"});
    ASSERT_EQ(dated.size(), 1);
    EXPECT_EQ(zmtest::read_text(home.filePath("logs/" + dated[0])).count("Logger initialized - Log file: "), 2);
}

// SIGINT and SIGHUP take the same clean path as SIGTERM; SIGPIPE does not end the process.
TEST_F(AppProcessTest, InterruptAndHangUpEndLikeTerminate) {
    for (const int signo : {SIGINT, SIGHUP}) {
        ChildProcess child;
        run_until_sigterm(child, ChildProcess::Streams::Pipes, signo);
        EXPECT_TRUE(child.exited_normally()) << signo;
        EXPECT_EQ(child.exit_code(), 1) << signo;
        EXPECT_TRUE(stdout_log().contains(QString("\n\nCaught signal %1!\n").arg(signo))) << stdout_log().toStdString();
    }
    ChildProcess child;
    child.start(ZELTMORIVA_APP_BINARY, {}, env(), ChildProcess::Streams::Pipes);
    const int earlier = stdout_log().count(STARTED);
    ASSERT_TRUE(zmtest::wait_until([&] { return stdout_log().count(STARTED) > earlier; }, 30000));
    child.send_signal(SIGPIPE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.send_signal(SIGTERM);  // still there to take it: SIGPIPE did not end it
    ASSERT_TRUE(child.wait(20000));
    EXPECT_EQ(child.term_signal(), 0);
    EXPECT_EQ(child.exit_code(), 1);
}

// Log folders are created 0700 and log files 0600 even under umask 000.
TEST_F(AppProcessTest, LogFilesArePrivateWhateverTheUmask) {
    const mode_t old_umask = ::umask(0);
    ChildProcess child;
    run_until_sigterm(child, ChildProcess::Streams::Pipes);
    ::umask(old_umask);
    const auto mode = [](const QString& path) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        return info.st_mode & 0777;
    };
    EXPECT_EQ(mode(log_dir()), 0700u);
    for (const char* name : {"app.log", "stdout.log", "stderr.log"}) EXPECT_EQ(mode(log_dir() + "/" + name), 0600u) << name;
    EXPECT_EQ(mode(home.filePath("logs")), 0700u);
    const QStringList dated = QDir(home.filePath("logs")).entryList({"zeltmoriva_*.log"});
    ASSERT_EQ(dated.size(), 1);
    EXPECT_EQ(mode(home.filePath("logs/" + dated[0])), 0600u);
}

TEST_F(AppProcessTest, SigtrapIsExplainedAndExitsWithOne) {
    ChildProcess child;
    run_until_sigterm(child, ChildProcess::Streams::Pipes, SIGTRAP);
    EXPECT_EQ(child.exit_code(), 1);
    EXPECT_TRUE(stdout_log().contains("\n\nCaught signal 5!\n"
                                      "SIGTRAP detected - this is likely a permission or security issue\n"
                                      "The application will exit gracefully...\n"))
        << stdout_log().toStdString();
}

TEST_F(AppProcessTest, UnderATerminalNothingIsRedirected) {
    ChildProcess child;
    run_until_sigterm(child, ChildProcess::Streams::Terminal);
    EXPECT_EQ(child.exit_code(), 1);
    EXPECT_TRUE(child.out().contains("Caught signal 15!")) << child.out().toStdString();
    EXPECT_FALSE(QFile::exists(log_dir() + "/stdout.log"));
    EXPECT_FALSE(QFile::exists(log_dir() + "/stderr.log"));
    EXPECT_TRUE(QFile::exists(log_dir() + "/app.log"));
}

TEST_F(AppProcessTest, LogFolderThatCannotBeCreatedEndsStartUp) {
    zmtest::write_file(home.filePath("blocker"), "a file where the home folder should be");
    auto environment = env();
    environment["HOME"] = home.filePath("blocker");
    ChildProcess child;
    zmtest::run_to_end(child, ZELTMORIVA_APP_BINARY, {}, environment, 30000);
    EXPECT_TRUE(child.exited_normally());
    EXPECT_NE(child.exit_code(), 0);
    EXPECT_TRUE(child.err().contains("cannot create log folder")) << child.err().toStdString();
}

using CrashHandlerDeathTest = ::testing::Test;

TEST(CrashHandlerDeathTest, UncaughtExceptionWritesErrorAndTraceToStandardError) {
    EXPECT_DEATH(
        {
            zm::install_crash_handlers();
            std::thread([] { throw std::runtime_error("boom in a worker"); }).join();
        },
        "Uncaught exception: std::runtime_error: boom in a worker\nTraceback \\(most recent call first\\):\n.+");
}

TEST(CrashHandlerDeathTest, FatalSignalWritesTraceToStandardError) {
    EXPECT_DEATH(
        {
            zm::install_crash_handlers();
            std::raise(SIGSEGV);
        },
        "Fatal signal 11 \\(Segmentation fault\\)\nTraceback \\(most recent call first\\):\n.+");
}
