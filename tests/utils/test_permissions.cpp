// Permission management through its seams: the bookkeeping on a real store file with the macOS
// commands recorded, the popup, the setup script run for real, and the answers off macOS.
#include "platform/permissions.h"
#include "support/modal.h"
#include "support/store_fixture.h"
#include "support/store_test_access.h"
#include "support/temp_dir.h"
#include "ui/prompts.h"
#include "utils/platform.h"
#include "version_config.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

using namespace zm;

namespace {

const QString ACC = QString("open ") + ACCESSIBILITY_PANEL_URL;
const QString SCR = QString("open ") + SCREEN_RECORDING_PANEL_URL;
const QString BUNDLE = APP_BUNDLE_ID;

struct PlatformScope {
    explicit PlatformScope(const QString& name) { set_platform_name_for_tests(name); }
    ~PlatformScope() { set_platform_name_for_tests(QString()); }
};

CommandResult exited(int code, const QString& err = QString()) {
    CommandResult r;
    r.started = true;
    r.exit_code = code;
    r.error_output = err;
    r.output = err;
    return r;
}

CommandResult not_started() {
    CommandResult r;
    r.error = "[Errno 2] No such file or directory: 'open'";
    return r;
}

class FakeProbes : public PermissionProbes {
public:
    bool screen = true, keyboard = true, throws = false;
    bool main_display_bounds_readable() override {
        if (throws) throw std::runtime_error("no display");
        return screen;
    }
    bool keyboard_input_source_available() override { return keyboard; }
};

// The macOS branch against a recording runner; popups, pauses and commands land in one list.
class PermissionsTest : public zmtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        commands->answer = [this](const QString& program, const QStringList& args, int timeout_ms) {
            const QString call = args.isEmpty() ? program : program + " " + args.join(' ');
            events << call;
            if (timeout_ms <= 0) unbounded << call;
            if (program == "open" && open_answer) return open_answer(args.value(0));
            if (program == "sudo" && sudo_answer) return sudo_answer(args);
            if (run_real.contains(program)) return real.run(program, args, timeout_ms);
            return exited(0);
        };
        env.commands = commands;
        env.probes = probes;
        env.pause = [this](int ms) { events << QString("pause %1").arg(ms); };
        env.popup = show_permission_popup;  // the windows' popup, as the controller hands it over
    }
    void TearDown() override { EXPECT_TRUE(unbounded.isEmpty()) << unbounded.join(", ").toStdString(); }

    // Answers every popup: records its title, clicks the given buttons, then "Close".
    std::unique_ptr<zmtest::ModalAnswerer> answer_popups(QStringList clicks = {}) {
        return std::make_unique<zmtest::ModalAnswerer>([this, clicks](QWidget* modal) {
            if (modal->objectName() != "permission_popup") return;
            events << "popup " + modal->windowTitle();
            popup_texts << zmtest::dialog_text(modal);
            for (const QString& name : clicks) QTest::mouseClick(modal->findChild<QPushButton*>(name), Qt::LeftButton);
            QTest::mouseClick(modal->findChild<QPushButton*>("close_button"), Qt::LeftButton);
        });
    }
    QVariantMap versions(DatabaseManager& db) {
        return {{"app", db.get_metadata("app_version")},
                {"permissions", db.get_metadata("permissions_version")},
                {"cleanup", db.get_metadata("cleanup_version")}};
    }

    PlatformScope mac{"Darwin"};
    std::shared_ptr<RecordingCommandRunner> commands = std::make_shared<RecordingCommandRunner>();
    std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
    PermissionEnvironment env;
    ProcessCommandRunner real;
    QStringList run_real;  // programs that really run (the setup scripts of a test)
    std::function<CommandResult(const QString&)> open_answer;
    std::function<CommandResult(const QStringList&)> sudo_answer;
    QStringList events, popup_texts, unbounded;
};

}  // namespace

TEST_F(PermissionsTest, NewInstallationShowsThePopupThenOpensBothPanelsOnce) {
    auto db = open();
    auto popups = answer_popups();
    PermissionManager manager(env);
    const PermissionResult first = manager.manage_permissions_with_version(metadata_of(*db));
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.message, "New installation - permissions need to be granted manually");
    EXPECT_TRUE(first.message.toLower().contains("permissions need to be granted"));
    EXPECT_EQ(events, QStringList({"popup New Installation", ACC, "pause 1000", SCR}));
    ASSERT_EQ(popup_texts.size(), 1);
    EXPECT_TRUE(popup_texts[0].startsWith("Welcome to ZeltMoriva Tracker v3.3!\n\nThis app requires"));
    EXPECT_TRUE(popup_texts[0].endsWith(QString::fromUtf8(
        "please remove any old permissions first:\n• Go to System Preferences → Security & Privacy → Privacy\n"
        "• Check both Accessibility and Screen Recording sections\n• Remove any old ZeltMoriva Tracker entries\n"
        "• Then grant permissions for this new version")));
    EXPECT_EQ(versions(*db), QVariantMap({{"app", "3.3"}, {"permissions", "3.3"}, {"cleanup", QVariant()}}));
    EXPECT_TRUE(console.has(QString::fromUtf8("🆕 New installation detected")));

    // The next start of the same version: nothing shown, nothing run.
    events.clear();
    const PermissionResult second = manager.manage_permissions_with_version(metadata_of(*db));
    EXPECT_TRUE(second.success);
    EXPECT_EQ(second.message, "All permissions already set up");
    EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();
    EXPECT_TRUE(console.has(QString::fromUtf8("✅ All versions match - no permission setup needed")));
}

TEST_F(PermissionsTest, NewInstallationKeepsItsVersionsWhenOpenFails) {
    auto db = open();
    auto popups = answer_popups();
    open_answer = [](const QString&) { return exited(1, "LSOpenURLsWithRole() failed"); };
    PermissionManager manager(env);
    const PermissionResult result = manager.manage_permissions_with_version(metadata_of(*db));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Failed to open System Preferences: Command '" + ACC +
                                  "' returned non-zero exit status 1. LSOpenURLsWithRole() failed");
    EXPECT_EQ(events, QStringList({"popup New Installation", ACC}));  // the second panel is not tried
    EXPECT_EQ(versions(*db), QVariantMap({{"app", "3.3"}, {"permissions", "3.3"}, {"cleanup", QVariant()}}));
    EXPECT_EQ(manager.manage_permissions_with_version(metadata_of(*db)).message, "All permissions already set up");
}

TEST_F(PermissionsTest, VersionUpdateCleansUpOncePopsUpAndOpensPanelsOnlyFromItsButtons) {
    for (const bool tccutil_fails : {false, true}) {
        SCOPED_TRACE(tccutil_fails ? "tccutil fails" : "tccutil succeeds");
        events.clear();
        QFile::remove(path());
        auto db = open();
        db->set_metadata("app_version", "3.2");
        db->set_metadata("permissions_version", "3.2");
        db->set_metadata("cleanup_version", "3.2");
        sudo_answer = [tccutil_fails](const QStringList&) {
            return tccutil_fails ? exited(1, "sudo: a password is required") : exited(0);
        };
        auto popups = answer_popups({"accessibility_button", "screen_recording_button"});
        PermissionManager manager(env);
        const PermissionResult result = manager.manage_permissions_with_version(metadata_of(*db));
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.message, "Version update - user can open settings via popup buttons");
        EXPECT_EQ(events,
                  QStringList({"sudo -n tccutil remove ScreenCapture " + BUNDLE,
                               "sudo -n tccutil remove Accessibility " + BUNDLE, "popup Version Update", ACC, SCR}));
        EXPECT_TRUE(popup_texts.last().startsWith("ZeltMoriva Tracker has been updated to version 3.3!\n\n"));
        EXPECT_EQ(versions(*db), QVariantMap({{"app", "3.3"}, {"permissions", "3.3"}, {"cleanup", QVariant()}}));
        EXPECT_TRUE(console.has(QString::fromUtf8("🔄 Version change detected: 3.2 → 3.3")));
        EXPECT_EQ(console.has(QString::fromUtf8(
                      "⚠️ Could not clean up screen recording permissions: sudo: a password is required")),
                  tccutil_fails);

        events.clear();
        EXPECT_EQ(manager.manage_permissions_with_version(metadata_of(*db)).message, "All permissions already set up");
        EXPECT_TRUE(events.isEmpty());
        db->close();
    }
}

TEST_F(PermissionsTest, VersionUpdateWithPermissionsAlreadyRecordedShowsNothing) {
    auto db = open();
    db->set_metadata("app_version", "3.2");
    db->set_metadata("permissions_version", "3.3");
    db->set_metadata("cleanup_version", "3.3");  // the current version: nothing to remove
    auto popups = answer_popups();
    PermissionManager manager(env);
    const PermissionResult result = manager.manage_permissions_with_version(metadata_of(*db));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Version updated but permissions already set up");
    EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();
    EXPECT_EQ(versions(*db), QVariantMap({{"app", "3.3"}, {"permissions", "3.3"}, {"cleanup", "3.3"}}));
}

TEST_F(PermissionsTest, PendingPermissionsAreTriedAgainUntilThePanelsOpen) {
    auto db = open();
    db->set_metadata("app_version", "3.3");
    auto popups = answer_popups();
    bool open_fails = true;
    open_answer = [&open_fails](const QString&) { return open_fails ? not_started() : exited(0); };
    PermissionManager manager(env);
    for (int attempt = 0; attempt < 2; ++attempt) {
        events.clear();
        const PermissionResult result = manager.manage_permissions_with_version(metadata_of(*db));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "Failed to open System Preferences: [Errno 2] No such file or directory: 'open'");
        EXPECT_EQ(events, QStringList({ACC}));
        EXPECT_EQ(db->get_metadata("permissions_version"), QVariant());
    }
    open_fails = false;
    events.clear();
    const PermissionResult result = manager.manage_permissions_with_version(metadata_of(*db));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Permissions need to be granted manually");
    EXPECT_EQ(events, QStringList({ACC, "pause 1000", SCR}));
    EXPECT_EQ(db->get_metadata("permissions_version"), "3.3");
}

TEST_F(PermissionsTest, StoreFailureIsThrownAsSuchAndAnsweredBySafeVariant) {
    auto db = open();
    db->set_timing({5.0, 0.01, 2, 2.0});
    zmtest::DatabaseManagerTestAccess::execute_with_retry(*db, [](Cursor& cursor) {
        cursor.execute("DROP TABLE metadata");
        return QVariant();
    });
    auto popups = answer_popups();
    PermissionManager manager(env);
    EXPECT_THROW(manager.manage_permissions_with_version(metadata_of(*db)), StoreFailure);
    PermissionResult result;
    EXPECT_NO_THROW(result = manager.manage_permissions_safely(metadata_of(*db)));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.startsWith("Permission check failed: ")) << result.message.toStdString();
    EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();  // nothing shown before the failure
}

TEST_F(PermissionsTest, PanelsOpenWithTheirAnswers) {
    PermissionManager manager(env);
    PermissionResult result = manager.open_system_preferences_panels();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "System Preferences panels opened successfully");
    EXPECT_EQ(events, QStringList({ACC, "pause 1000", SCR}));

    open_answer = [](const QString& url) { return url.contains("ScreenCapture") ? exited(2) : exited(0); };
    result = manager.open_system_preferences_panels();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "Failed to open System Preferences: Command '" + SCR + "' returned non-zero exit status 2.");

    open_answer = [](const QString&) { return not_started(); };
    result = manager.open_system_preferences_panels();
    EXPECT_EQ(result.message, "Error opening System Preferences: [Errno 2] No such file or directory: 'open'");
}

TEST_F(PermissionsTest, TheDefaultPauseBetweenPanelsIsOneSecond) {
    env.pause = nullptr;
    PermissionManager manager(env);
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(manager.open_system_preferences_panels().success);
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_EQ(events, QStringList({ACC, SCR}));
}

TEST_F(PermissionsTest, TccutilPairRunsWithoutPromptingAndWarnsOnFailure) {
    PermissionManager manager(env);
    sudo_answer = [](const QStringList& args) {
        return args.contains("Accessibility") ? exited(1, "tccutil: No such bundle identifier") : exited(0);
    };
    PermissionResult result = manager.setup_permissions_for_version("3.3");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Permission setup completed");
    EXPECT_EQ(events, QStringList({"sudo -n tccutil add ScreenCapture " + BUNDLE,
                                   "sudo -n tccutil add Accessibility " + BUNDLE}));
    EXPECT_TRUE(console.has(QString::fromUtf8("🔧 Setting up permissions for version: 3.3")));
    EXPECT_TRUE(console.has(QString::fromUtf8("✅ Screen recording permission added")));
    EXPECT_TRUE(console.has(
        QString::fromUtf8("⚠️ Could not add accessibility permission: tccutil: No such bundle identifier")));

    events.clear();
    sudo_answer = [](const QStringList&) { return not_started(); };
    result = manager.cleanup_old_permissions("3.2");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Error during permission cleanup: [Errno 2] No such file or directory: 'open'");
    EXPECT_EQ(events.size(), 1);  // stops at the command that could not start
}

TEST_F(PermissionsTest, PopupButtonsAndLook) {
    for (const char* platform : {"Darwin", "Linux"}) {  // the popup shows on any platform
        PlatformScope scope(platform);
        events.clear();
        open_answer = [](const QString& url) { return url.contains("ScreenCapture") ? not_started() : exited(0); };
        QSize size;
        bool close_default = true, close_auto_default = true, open_after_accessibility = false;
        zmtest::ModalAnswerer answer([&](QWidget* modal) {
            size = modal->size();
            auto* close = modal->findChild<QPushButton*>("close_button");
            close_default = close->isDefault();
            close_auto_default = close->autoDefault();
            EXPECT_EQ(close->width(), 120);
            QTest::mouseClick(modal->findChild<QPushButton*>("accessibility_button"), Qt::LeftButton);
            open_after_accessibility = modal->isVisible();
            QTest::mouseClick(modal->findChild<QPushButton*>("screen_recording_button"), Qt::LeftButton);
            QTest::mouseClick(close, Qt::LeftButton);
        });
        PermissionManager manager(env);
        EXPECT_TRUE(manager.show_permission_popup("Version Update", "text"));
        EXPECT_EQ(size, QSize(500, 300));
        EXPECT_FALSE(close_default);
        EXPECT_FALSE(close_auto_default);
        EXPECT_TRUE(open_after_accessibility);
        EXPECT_EQ(events, QStringList({ACC, SCR}));  // Close opened nothing
        EXPECT_TRUE(console.has(QString::fromUtf8(
            "❌ Failed to open Screen Recording settings: [Errno 2] No such file or directory: 'open'")));
    }
}

TEST_F(PermissionsTest, SetupScriptMissingFailingTimingOutAndSucceeding) {
    QTemporaryDir scripts;
    auto script = [&](const QString& name, const QByteArray& body) {
        const QString file = scripts.filePath(name);
        zmtest::write_file(file, "#!/bin/sh\n" + body);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);  // made executable by the run
        run_real << file;
        return file;
    };
    // The shipped script, copied: on this system it refuses with its reason on standard error.
    const QString shipped = scripts.filePath("shipped.sh");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/setup_permissions.sh"), shipped));
    run_real << shipped;
    const struct {
        QString path;
        int timeout_ms;
        bool success;
        QString message;
    } cases[] = {
        {scripts.filePath("absent.sh"), 30000, false, "Setup script not found at: " + scripts.filePath("absent.sh")},
        {script("ok.sh", "echo granted\nexit 0\n"), 30000, true, "Permission setup completed successfully"},
        {script("fail.sh", "echo trying\necho 'tccutil refused' >&2\nexit 3\n"), 30000, false,
         "Setup failed: tccutil refused"},
        {script("slow.sh", "exec sleep 20\n"), 300, false, "Setup script timed out"},
        {shipped, 30000, false, "Setup failed: setup_permissions.sh: privacy permissions exist only on macOS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        events.clear();
        env.setup_script = c.path;
        env.setup_timeout_ms = c.timeout_ms;
        PermissionManager manager(env);
        QElapsedTimer timer;
        timer.start();
        const PermissionResult result = manager.run_permission_setup();
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(events.mid(0, 3), QStringList({ACC, "pause 1000", SCR}));
        if (QFileInfo::exists(c.path)) {
            EXPECT_EQ(events.value(3), c.path);
            EXPECT_TRUE(QFileInfo(c.path).permissions() & QFile::ExeOther);  // mode 755
        }
    }
    const auto timeouts = commands->timeouts();
    EXPECT_EQ(timeouts.last(), 30000);  // the script's bound
}

TEST_F(PermissionsTest, ShippedScriptIsFoundAmongTheResources) {
    zmtest::ScopedEnv root("ZELTMORIVA_APP_ROOT", QStringLiteral(ZELTMORIVA_PROJECT_ROOT));
    const QString script = PermissionManager(env).setup_script_path();
    EXPECT_EQ(script, QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/setup_permissions.sh"));
    EXPECT_TRUE(QFileInfo(script).isFile());
}

TEST_F(PermissionsTest, ProbesStatusAndChecker) {
    PermissionManager manager(env);
    probes->screen = false;
    EXPECT_EQ(
        manager.get_permissions_status(),
        QVariantMap(
            {{"accessibility", true}, {"screen_recording", false}, {"platform", "Darwin"}, {"all_granted", false}}));
    probes->throws = true;  // a failing probe counts as not available
    EXPECT_EQ(manager.check_macos_permissions(),
              QVariant(QVariantMap({{"screen_recording", false}, {"accessibility", true}, {"all_granted", false}})));
    probes->throws = false;
    EXPECT_TRUE(manager.check_accessibility_permission());
    EXPECT_TRUE(manager.check_screen_recording_permission());

    // All granted: no panels, no setup.
    probes->screen = true;
    std::function<bool()> check = manager.create_permission_checker();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check());
    EXPECT_TRUE(console.has(QString::fromUtf8("✅ All macOS permissions granted")));
    EXPECT_TRUE(events.isEmpty());

    // Missing, and the setup cannot run: false with the setup's reason.
    probes->keyboard = false;
    env.setup_script = dir.filePath("absent.sh");
    check = PermissionManager(env).create_permission_checker();
    EXPECT_FALSE(check());
    EXPECT_TRUE(console.has(QString::fromUtf8("❌ Accessibility")));
    EXPECT_TRUE(console.has(QString::fromUtf8("❌ Permission setup failed: Setup script not found at: ") +
                            dir.filePath("absent.sh")));

    // Missing, the setup runs and the probes then pass.
    const QString ok = dir.filePath("ok.sh");
    zmtest::write_file(ok, "#!/bin/sh\nexit 0\n");
    run_real << ok;
    env.setup_script = ok;
    probes->keyboard = false;
    commands->answer = [this, inner = commands->answer](const QString& p, const QStringList& a, int t) {
        if (p == dir.filePath("ok.sh")) probes->keyboard = true;  // the user granted it meanwhile
        return inner(p, a, t);
    };
    check = PermissionManager(env).create_permission_checker();
    EXPECT_TRUE(check());
    EXPECT_TRUE(console.has(QString::fromUtf8("✅ All permissions now granted")));
}

TEST_F(PermissionsTest, InstructionsAndInteractiveRequest) {
    PermissionManager manager(env);
    const QStringList text = manager.get_permission_instructions_text().split('\n');
    EXPECT_EQ(text.first(), QString::fromUtf8("🔒 MACOS PERMISSIONS REQUIRED"));
    EXPECT_TRUE(text.contains(QString::fromUtf8("   • System Preferences will open to Screen Recording panel")));
    EXPECT_EQ(text.count(QString::fromUtf8("   • Add ZeltMoriva Tracker to the allowed apps")), 2);
    EXPECT_EQ(text.mid(text.size() - 2), QStringList({"After granting permissions, restart the application.",
                                                      "The app will work in limited mode without these permissions."}));

    console.clear();
    manager.print_permission_instructions();
    const QStringList printed = console.lines();
    const QString rule(60, '=');
    ASSERT_GE(printed.size(), 4);
    EXPECT_EQ(printed.mid(0, 4), QStringList({"", rule, QString::fromUtf8("🔒 MACOS PERMISSIONS REQUIRED"), rule}));
    EXPECT_EQ(printed.last(), rule);
    EXPECT_TRUE(printed.contains(QString::fromUtf8("   • Click Privacy tab → Screen Recording")));

    EXPECT_TRUE(manager.request_permissions_interactive());
    EXPECT_TRUE(console.has("Please grant the required permissions and then restart the application."));
    open_answer = [](const QString&) { return exited(1); };
    EXPECT_FALSE(manager.request_permissions_interactive());
    EXPECT_EQ(console.starting_with(QString::fromUtf8("❌ Failed to open System Preferences: ")).size(), 1);
}

TEST_F(PermissionsTest, EveryAnswerOffMacos) {
    auto db = open();
    auto popups = answer_popups();
    for (const QString platform : {"Linux", "Windows"}) {
        SCOPED_TRACE(platform.toStdString());
        PlatformScope scope(platform);
        console.clear();
        PermissionManager manager(env);
        const auto pair = [](const PermissionResult& r) { return QVariantList{r.success, r.message}; };
        EXPECT_EQ(pair(manager.manage_permissions_with_version(metadata_of(*db))),
                  QVariantList({true, "Not on macOS - no permissions needed"}));
        EXPECT_EQ(
            manager.get_permissions_status(),
            QVariantMap(
                {{"accessibility", true}, {"screen_recording", true}, {"platform", platform}, {"all_granted", true}}));
        EXPECT_EQ(manager.check_macos_permissions(), QVariant(true));
        EXPECT_TRUE(manager.check_accessibility_permission());
        EXPECT_TRUE(manager.check_screen_recording_permission());
        EXPECT_EQ(pair(manager.open_system_preferences_panels()), QVariantList({false, "Not on macOS"}));
        EXPECT_EQ(pair(manager.cleanup_old_permissions("3.2")), QVariantList({false, "Not on macOS"}));
        EXPECT_EQ(pair(manager.setup_permissions_for_version("3.3")), QVariantList({false, "Not on macOS"}));
        EXPECT_EQ(pair(manager.run_permission_setup()), QVariantList({false, "Not on macOS"}));
        EXPECT_TRUE(manager.get_permission_instructions_text().isEmpty());
        manager.print_permission_instructions();
        EXPECT_TRUE(console.lines().isEmpty());
        EXPECT_FALSE(manager.request_permissions_interactive());
        EXPECT_EQ(console.lines(), QStringList({"This function is only available on macOS"}));
        EXPECT_FALSE(manager.create_permission_checker());
    }
    EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();
    EXPECT_EQ(db->get_metadata("app_version"), QVariant());  // the store was not touched
}

TEST(PermissionDefaults, NothingRunsOnThisSystem) {
    // Off macOS the default runner records the macOS commands instead of running them.
    PlatformScope mac("Darwin");
    auto runner = std::dynamic_pointer_cast<RecordingCommandRunner>(default_permission_command_runner());
    ASSERT_TRUE(runner);
    PermissionEnvironment env;
    env.commands = runner;
    env.pause = [](int) {};
    PermissionManager manager(env);
    EXPECT_TRUE(manager.open_system_preferences_panels().success);
    EXPECT_EQ(runner->calls(), QStringList({ACC, SCR}));
    EXPECT_EQ(manager.get_permissions_status().value("all_granted"), true);  // the offscreen screen has a size
}
