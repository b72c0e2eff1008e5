// The built application run as a child process: standard streams, log files, signals.
#include "app/startup.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using zmtest::ChildProcess;

namespace {

const QString STARTED = "Main: ZeltMoriva Tracker v3.3 started";
const QString READY = "TimeTracker: Sync manager ready for offline-first interval storage";

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QDir().mkpath(runtime_dir()));
    }

    QString runtime_dir() const { return home.filePath("run"); }
    QMap<QString, QString> env() const {
        return {{"HOME", home.path()},
                {"XDG_RUNTIME_DIR", runtime_dir()},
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
    EXPECT_EQ(out.count("\n\nCaught signal 15!\nMain: Cleaning up time tracker resources...\n"), 2)
        << out.toStdString();
    EXPECT_EQ(out.count("Main: Database connection closed\n"), 2) << out.toStdString();
    EXPECT_TRUE(QFile::exists(log_dir() + "/stderr.log"));

    const QString app_log = zmtest::read_text(log_dir() + "/app.log");
    EXPECT_TRUE(QRegularExpression(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] zeltmoriva: )" +
                                   QRegularExpression::escape(STARTED))
                    .match(app_log)
                    .hasMatch())
        << app_log.toStdString();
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

// A termination signal while start-up shows that the database cannot be opened takes the
// clean way out: there is no controller to clean up, and nothing may call into one.
TEST_F(AppProcessTest, SignalsWhileTheDatabaseErrorIsShownEndWithOne) {
    // A folder where the database file belongs.
    ASSERT_TRUE(QDir().mkpath(home.filePath("data/ZeltMoriva/ZeltMoriva Tracker/zeltmoriva.db/inner")));
    const QString shown = "Main: The local database cannot be opened: ";
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        const int earlier = stdout_log().count(shown);
        ChildProcess child;
        child.start(ZELTMORIVA_APP_BINARY, {}, env(), ChildProcess::Streams::Pipes);
        ASSERT_TRUE(zmtest::wait_until([&] { return stdout_log().count(shown) > earlier; }, 30000))
            << stdout_log().toStdString();
        child.send_signal(signo);
        ASSERT_TRUE(child.wait(20000));
        EXPECT_TRUE(child.exited_normally()) << "signal " << child.term_signal();
        EXPECT_EQ(child.exit_code(), 1);
        EXPECT_TRUE(stdout_log().endsWith(QString("\nCaught signal %1!\n").arg(signo))) << stdout_log().toStdString();
    }
}

// A FIFO where the remembered credentials belong neither holds start-up nor keeps a signal
// from ending it.
TEST_F(AppProcessTest, AFifoAsTheRememberedCredentialsDoesNotHoldStartUp) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(home.filePath(".zeltmoriva_remember")).constData(), 0600), 0);
    ChildProcess child;
    child.start(ZELTMORIVA_APP_BINARY, {}, env(), ChildProcess::Streams::Pipes);
    const bool refused = zmtest::wait_until(
        [&] {
            return stdout_log().contains("Could not load credentials: ") &&
                   stdout_log().contains("is not a regular file");
        },
        30000);
    if (!refused) {  // let a reader stuck on it go, so that the test ends
        const int fd =
            ::open(QFile::encodeName(home.filePath(".zeltmoriva_remember")).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(refused) << stdout_log().toStdString();
    child.send_signal(SIGTERM);
    ASSERT_TRUE(child.wait(20000));
    EXPECT_EQ(child.exit_code(), 1);
    EXPECT_EQ(stdout_log().count("Could not load credentials: "), 1) << stdout_log().toStdString();
}

// One app per user and store: a second start asks the running one to show its window and ends
// with 0 without building anything. Another store (another data folder) is another app, and a
// first app that was killed leaves nothing that blocks the next start.
TEST_F(AppProcessTest, ASecondStartShowsTheRunningAppAndEnds) {
    ChildProcess first;
    first.start(ZELTMORIVA_APP_BINARY, {}, env(), ChildProcess::Streams::Pipes);
    ASSERT_TRUE(zmtest::wait_until([&] { return stdout_log().count(READY) == 1; }, 30000))
        << stdout_log().toStdString();

    // The running app listens on one socket in the runtime folder, which only its user can reach.
    const QStringList in_runtime =
        QDir(runtime_dir()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(in_runtime.size(), 1) << in_runtime.join(", ").toStdString();
    struct stat socket_stat {};
    ASSERT_EQ(::lstat(QFile::encodeName(runtime_dir() + "/" + in_runtime.first()).constData(), &socket_stat), 0);
    EXPECT_TRUE(S_ISSOCK(socket_stat.st_mode));
    EXPECT_EQ(socket_stat.st_mode & 0777, 0600u);

    ChildProcess second;
    zmtest::run_to_end(second, ZELTMORIVA_APP_BINARY, {}, env(), 30000);
    EXPECT_TRUE(second.exited_normally());
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(stdout_log().contains("Main: ZeltMoriva Tracker is already running - asked it to show its window\n"));
    EXPECT_TRUE(
        zmtest::wait_until([&] { return stdout_log().contains("Main: Another start asked for this window\n"); }, 10000))
        << stdout_log().toStdString();
    EXPECT_EQ(stdout_log().count(READY), 1) << "the second start built no tracker";
    EXPECT_EQ(stdout_log().count("Database: Initialized at "), 1) << "nor opened the store";

    // Another data folder: another app, which runs beside the first.
    QTemporaryDir other_home;
    auto other_env = env();
    other_env["HOME"] = other_home.path();
    other_env["XDG_DATA_HOME"] = other_home.filePath("data");
    ChildProcess other;
    other.start(ZELTMORIVA_APP_BINARY, {}, other_env, ChildProcess::Streams::Pipes);
    EXPECT_TRUE(zmtest::wait_until(
        [&] { return zmtest::read_text(other_home.filePath(".zeltmoriva/stdout.log")).contains(READY); }, 30000));
    other.send_signal(SIGTERM);
    EXPECT_TRUE(other.wait(20000));

    first.send_signal(SIGKILL);
    ASSERT_TRUE(first.wait(20000));
    ChildProcess third;
    third.start(ZELTMORIVA_APP_BINARY, {}, env(), ChildProcess::Streams::Pipes);
    ASSERT_TRUE(zmtest::wait_until([&] { return stdout_log().count(READY) == 2; }, 30000))
        << stdout_log().toStdString();
    third.send_signal(SIGTERM);
    ASSERT_TRUE(third.wait(20000));
    EXPECT_EQ(third.exit_code(), 1);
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
    for (const char* name : {"app.log", "stdout.log", "stderr.log"})
        EXPECT_EQ(mode(log_dir() + "/" + name), 0600u) << name;
    EXPECT_EQ(mode(home.filePath("logs")), 0700u);
    const QStringList dated = QDir(home.filePath("logs")).entryList({"zeltmoriva_*.log"});
    ASSERT_EQ(dated.size(), 1);
    EXPECT_EQ(mode(home.filePath("logs/" + dated[0])), 0600u);
}

TEST_F(AppProcessTest, SigtrapIsExplainedAndExitsWithOne) {
    ChildProcess child;
    run_until_sigterm(child, ChildProcess::Streams::Pipes, SIGTRAP);
    EXPECT_EQ(child.exit_code(), 1);
    EXPECT_TRUE(
        stdout_log().contains("\n\nCaught signal 5!\n"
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
