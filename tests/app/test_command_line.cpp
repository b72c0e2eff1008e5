// The built application driven through its command line, as a user or a roll-out script would:
// --help, --version, rejected options, start at login, the service address a run takes and the
// log files it rotates, and a log folder that cannot be created.
#include "monitoring/xvfb_display.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using zmtest::ChildProcess;

namespace {

const QString READY = "TimeTracker: Sync manager ready for offline-first interval storage";

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home.isValid()); }

    QMap<QString, QString> env() const {
        return {{"HOME", home.path()},
                {"LOCALAPPDATA", QString()},
                {"XDG_CONFIG_HOME", home.filePath("config")},
                {"ZELTMORIVA_API_URL", QString()},
                {"ZELTMORIVA_APP_ROOT", home.path()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"XDG_DATA_HOME", home.filePath("data")}};
    }
    QString log_dir() const { return home.filePath(".zeltmoriva"); }
    QString stdout_log() const { return zmtest::read_text(log_dir() + "/stdout.log"); }

    void run(ChildProcess& child, const QStringList& args, const QMap<QString, QString>& environment) {
        zmtest::run_to_end(child, ZELTMORIVA_APP_BINARY, args, environment, 30000);
        ASSERT_TRUE(child.exited_normally()) << child.err().toStdString();
    }

    // Starts the app without a terminal, waits until the controller is built, ends it.
    void run_until_ready(const QStringList& args) {
        ChildProcess child;
        const int earlier = stdout_log().count(READY);
        child.start(ZELTMORIVA_APP_BINARY, args, env(), ChildProcess::Streams::Pipes);
        const bool ready = zmtest::wait_until([&] { return stdout_log().count(READY) > earlier; }, 30000);
        child.send_signal(SIGTERM);
        ASSERT_TRUE(child.wait(20000));
        ASSERT_TRUE(ready) << stdout_log().toStdString() << zmtest::read_text(log_dir() + "/stderr.log").toStdString();
    }

    QTemporaryDir home;
};

struct OptionCase {
    QStringList args;
    int status;
    QStringList out;  // each must be on standard output
    QStringList err;  // each must be on standard error
};

}  // namespace

TEST_F(CommandLineTest, OptionsAnswerOnTheirStreamWithTheirStatusAndStartNothing) {
    const QStringList version_lines{
        "ZeltMoriva Tracker 3.3\n", "\nQt 5.",     "\ncpp-httplib ", "OpenSSL/3", "\nSQLite 3.", "\nlibswscale 6.",
        "\nlibjpeg-turbo 2.",       "\nOpenSSL 3."};
    const QStringList help_lines{"Usage: zeltmoriva-tracker [options]",
                                 "--api-url URL",
                                 "--autostart on|off",
                                 "--version",
                                 "ZELTMORIVA_API_URL",
                                 home.filePath("config/ZeltMoriva/tracker.conf"),
                                 "/etc/zeltmoriva/tracker.conf",
                                 "Exit status: 0"};
    const QString try_help = "Try 'zeltmoriva-tracker --help' for the options.";
    const OptionCase cases[] = {
        {{"--help"}, 0, help_lines, {}},
        {{"-h"}, 0, help_lines, {}},
        {{"--version"}, 0, version_lines, {}},
        {{"-v"}, 0, version_lines, {}},
        {{"--bogus"}, 2, {}, {"zeltmoriva-tracker: Unknown option 'bogus'.", try_help}},
        {{"-x"}, 2, {}, {"Unknown option 'x'.", try_help}},
        {{"report.txt"}, 2, {}, {"zeltmoriva-tracker: Unexpected argument 'report.txt'.", try_help}},
        {{"--api-url"}, 2, {}, {"Missing value after '--api-url'.", try_help}},
        {{"--api-url", "http://tracker.example/api"},
         2,
         {},
         {"--api-url: 'http://tracker.example/api' is plain http:// on a host that is not loopback (use https://).",
          try_help}},
        {{"--api-url", "ftp://tracker.example/api"}, 2, {}, {"'ftp://tracker.example/api' is not an http(s) address"}},
        {{"--autostart", "sometimes"}, 2, {}, {"--autostart takes 'on' or 'off', not 'sometimes'."}},
    };
    for (const OptionCase& c : cases) {
        const std::string name = c.args.join(' ').toStdString();
        ChildProcess child;
        run(child, c.args, env());
        EXPECT_EQ(child.exit_code(), c.status) << name << "\n" << child.err().toStdString();
        for (const QString& text : c.out)
            EXPECT_TRUE(child.out().contains(text.toUtf8())) << name << ": " << text.toStdString() << "\n"
                                                             << child.out().toStdString();
        for (const QString& text : c.err)
            EXPECT_TRUE(child.err().contains(text.toUtf8())) << name << ": " << text.toStdString() << "\n"
                                                             << child.err().toStdString();
        if (c.out.isEmpty()) {
            EXPECT_TRUE(child.out().isEmpty()) << name;
        }
        if (c.err.isEmpty()) {
            EXPECT_TRUE(child.err().isEmpty()) << name << ": " << child.err().toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(log_dir())) << name << ": no log folder before the app starts";
    }
}

TEST_F(CommandLineTest, StartAtLoginIsWrittenAndRemovedOnRequestOnly) {
    // A normal start does not turn it on by itself.
    run_until_ready({});
    EXPECT_FALSE(QFileInfo::exists(home.filePath("config/autostart"))) << "no autostart entry without asking";

    const QString entry = home.filePath("config/autostart/com.zeltmoriva.tracker.desktop");
    ChildProcess on;
    run(on, {"--autostart", "on"}, env());
    EXPECT_EQ(on.exit_code(), 0) << on.err().toStdString();
    EXPECT_TRUE(on.out().contains(("Start at login is on: " + entry).toUtf8())) << on.out().toStdString();
    const QString text = zmtest::read_text(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"" + QFileInfo(ZELTMORIVA_APP_BINARY).canonicalFilePath() + "\"\n"))
        << text.toStdString();
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (!validator.isEmpty()) {
        ChildProcess validate;
        zmtest::run_to_end(validate, validator, {entry}, {}, 30000);
        EXPECT_EQ(validate.exit_code(), 0) << validate.out().toStdString() << validate.err().toStdString();
    }

    ChildProcess off;
    run(off, {"--autostart", "off"}, env());
    EXPECT_EQ(off.exit_code(), 0);
    EXPECT_TRUE(off.out().contains("Start at login is off"));
    EXPECT_FALSE(QFileInfo::exists(entry));
    ChildProcess off_again;
    run(off_again, {"--autostart", "off"}, env());
    EXPECT_EQ(off_again.exit_code(), 0) << "turning off what is off is no error";

    // Without XDG_CONFIG_HOME the entry goes to ~/.config/autostart.
    auto plain = env();
    plain["XDG_CONFIG_HOME"] = QString();
    ChildProcess home_on;
    run(home_on, {"--autostart", "ON"}, plain);
    EXPECT_EQ(home_on.exit_code(), 0);
    EXPECT_TRUE(QFileInfo::exists(home.filePath(".config/autostart/com.zeltmoriva.tracker.desktop")));
    ChildProcess home_off;
    run(home_off, {"--autostart", "off"}, plain);
    EXPECT_FALSE(QFileInfo::exists(home.filePath(".config/autostart/com.zeltmoriva.tracker.desktop")));
}

// The address a run takes is printed with where it came from; each source it skipped is
// printed with what is wrong with it. The command line comes first.
TEST_F(CommandLineTest, StartUpReportsTheServiceAddressAndTheSourcesItSkipped) {
    const QString conf = home.filePath("config/ZeltMoriva/tracker.conf");
    zmtest::write_file(conf, "# rolled out by IT\napi_url: https://tracker.example/api\n");
    auto environment = env();
    environment["ZELTMORIVA_API_URL"] = "ftp://tracker.example/api";
    {
        ChildProcess child;
        const int earlier = stdout_log().count(READY);
        child.start(ZELTMORIVA_APP_BINARY, {}, environment, ChildProcess::Streams::Pipes);
        EXPECT_TRUE(zmtest::wait_until([&] { return stdout_log().count(READY) > earlier; }, 30000));
        child.send_signal(SIGTERM);
        ASSERT_TRUE(child.wait(20000));
    }
    const QString out = stdout_log();
    EXPECT_TRUE(out.contains(
        "Configuration: ZELTMORIVA_API_URL: 'ftp://tracker.example/api' is not an http(s) address - ignored\n"))
        << out.toStdString();
    EXPECT_TRUE(
        out.contains("Configuration: " + conf +
                     ":2: expected 'api_url = <address>', found 'api_url: https://tracker.example/api' - ignored\n"))
        << out.toStdString();
    if (!QFileInfo::exists("/etc/zeltmoriva/tracker.conf")) {
        EXPECT_TRUE(
            out.contains("Configuration: service address https://tracker.zeltmoriva.example/api (from built-in)\n"))
            << out.toStdString();
    }

    zmtest::write_file(conf, "api_url = https://tracker.example/api\n");
    run_until_ready({});
    EXPECT_TRUE(
        stdout_log().contains("Configuration: service address https://tracker.example/api (from " + conf + ")\n"));
    run_until_ready({"--api-url", "http://127.0.0.1:9/api"});
    EXPECT_TRUE(stdout_log().contains("Configuration: service address http://127.0.0.1:9/api (from --api-url)\n"))
        << stdout_log().toStdString();
}

// At start-up stdout.log, stderr.log and app.log beyond 10 MB are moved aside (three kept).
TEST_F(CommandLineTest, StartUpRotatesLogFilesBeyondTenMegabytes) {
    const qint64 big = 10 * 1024 * 1024 + 1;
    for (const QString name : {"stdout.log", "stderr.log", "app.log"}) {
        zmtest::write_file(log_dir() + "/" + name, QByteArray(big, 'o'));
        for (int n = 1; n <= 3; ++n)
            zmtest::write_file(QString("%1/%2.%3").arg(log_dir(), name).arg(n), QByteArray::number(n));
    }
    zmtest::write_file(log_dir() + "/small.log", QByteArray(big, 's'));
    run_until_ready({});
    for (const QString name : {"stdout.log", "stderr.log", "app.log"}) {
        const QString path = log_dir() + "/" + name;
        EXPECT_EQ(QFileInfo(path + ".1").size(), big) << name.toStdString();
        EXPECT_EQ(zmtest::read_text(path + ".2"), "1") << name.toStdString();
        EXPECT_EQ(zmtest::read_text(path + ".3"), "2") << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path + ".4"));
        EXPECT_LT(QFileInfo(path).size(), big) << name.toStdString();
    }
    EXPECT_TRUE(stdout_log().contains(READY)) << "the new stdout.log holds this run";
    EXPECT_EQ(QFileInfo(log_dir() + "/small.log").size(), big) << "other files are not touched";
}

// A log folder that cannot be created ends the app with 2 and the reason on standard error,
// and a person at the desktop sees it in a box; without a display there is no box to wait on.
TEST_F(CommandLineTest, LogFolderThatCannotBeCreatedIsShownInABoxAndEndsWithTwo) {
    zmtest::write_file(home.filePath("blocker"), "a file where the home folder should be");
    auto environment = env();
    environment["HOME"] = home.filePath("blocker");
    {
        ChildProcess headless;
        run(headless, {}, environment);
        EXPECT_EQ(headless.exit_code(), 2);
        EXPECT_TRUE(headless.err().contains("Start-up failed: cannot create log folder " +
                                            home.filePath("blocker/.zeltmoriva").toUtf8()))
            << headless.err().toStdString();
    }

    zmtest::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    environment["DISPLAY"] = display.name();
    environment["QT_QPA_PLATFORM"] = "xcb";
    environment["QT_XCB_GL_INTEGRATION"] = "none";
    ChildProcess child;
    child.start(ZELTMORIVA_APP_BINARY, {}, environment, ChildProcess::Streams::Pipes);
    ASSERT_TRUE(display.xdotool({"search", "--sync", "--onlyvisible", "--name", "ZeltMoriva Tracker"}));
    // The box waits for the person: the process is still there.
    QThread::msleep(300);
    child.drain();
    EXPECT_TRUE(child.err().contains("cannot create log folder")) << child.err().toStdString();
    ChildProcess search;
    zmtest::run_to_end(search, QStandardPaths::findExecutable("xdotool"),
                       {"search", "--onlyvisible", "--name", "ZeltMoriva Tracker"}, {{"DISPLAY", display.name()}},
                       10000);
    const QString box = QString::fromUtf8(search.out()).split('\n').first().trimmed();
    display.xdotool({"windowfocus", box});
    display.xdotool({"key", "Return"});
    ASSERT_TRUE(child.wait(20000));
    EXPECT_TRUE(child.exited_normally());
    EXPECT_EQ(child.exit_code(), 2);
}
