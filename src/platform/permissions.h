// macOS privacy permissions (Accessibility, Screen Recording): status probes, the System
// Preferences panels, the tccutil pair, the setup script, and the bookkeeping in the store's
// metadata that greets a new installation or version once. On every other platform each
// operation answers at once that nothing is needed.
//
// Everything that touches the system goes through the environment: the command runner (on a
// non-macOS build a stand-in that records the commands instead of running them), the probes,
// file modes and the pause between the two panels. All operations run on the GUI thread and
// every command they run is bounded in time.
#pragma once

#include "utils/command_runner.h"
#include "utils/file_permissions.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

namespace zm {

inline constexpr const char ACCESSIBILITY_PANEL_URL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char SCREEN_RECORDING_PANEL_URL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr const char SETUP_SCRIPT_NAME[] = "setup_permissions.sh";

// A success flag and a message, as most operations answer.
struct PermissionResult {
    bool success = false;
    QString message;
};

// The two probes that ask the system without asking the user.
class PermissionProbes {
public:
    virtual ~PermissionProbes() = default;
    // Screen Recording: the main display's bounds can be read.
    virtual bool main_display_bounds_readable() = 0;
    // Accessibility: the current keyboard input source can be obtained (and is released).
    virtual bool keyboard_input_source_available() = 0;
};
std::shared_ptr<PermissionProbes> default_permission_probes();

// Records every command and answers it without running anything: the stand-in for the macOS
// commands on other systems, and the recorder of tests. `answer` may give another result.
class RecordingCommandRunner : public CommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& args, int timeout_ms = 10000) override;
    // "program arg1 arg2 ..." per command, in order.
    QStringList calls() const;
    // The time-outs the commands were given, in order.
    QList<int> timeouts() const;

    std::function<CommandResult(const QString& program, const QStringList& args, int timeout_ms)> answer;

private:
    mutable std::mutex _mutex;
    QStringList _calls;
    QList<int> _timeouts;
};

// The real runner on macOS; the recording stand-in elsewhere.
std::shared_ptr<CommandRunner> default_permission_command_runner();

// The two metadata operations the once-per-version bookkeeping needs (the local store's, in the
// app). A failure is thrown as the store's own failure type.
struct PermissionMetadata {
    std::function<QVariant(const QString& key)> get;
    std::function<void(const QString& key, const QVariant& value)> set;
};
// The metadata of any store with get_metadata(key) and set_metadata(key, value).
template <typename Store>
PermissionMetadata metadata_of(Store& store) {
    return {[&store](const QString& key) { return store.get_metadata(key); },
            [&store](const QString& key, const QVariant& value) { store.set_metadata(key, value); }};
}

// Opens one System Preferences panel; `what` names it in the failure line.
using PanelOpener = std::function<void(const QString& address, const QString& what)>;
// Shows the popup with its message and buttons until it is closed; true once it was shown and
// closed, false when it could not be shown. Set by the controller (the windows' popup).
using PermissionPopup =
    std::function<bool(const QString& title, const QString& message, const PanelOpener& open_panel)>;

struct PermissionEnvironment {
    std::shared_ptr<CommandRunner> commands = default_permission_command_runner();
    std::shared_ptr<PermissionProbes> probes = default_permission_probes();
    std::shared_ptr<FilePermissions> files = default_file_permissions();
    // Waits between the two panels (the GUI thread sleeps; bounded).
    std::function<void(int ms)> pause;
    // The popup; unset, the texts are printed instead.
    PermissionPopup popup;
    // The setup script; empty means SETUP_SCRIPT_NAME among the resource files.
    QString setup_script;
    // Bounds of the commands: `open`, each `sudo -n tccutil`, the setup script.
    int open_timeout_ms = 10000;
    int tccutil_timeout_ms = 10000;
    int setup_timeout_ms = 30000;
};

class PermissionManager {
public:
    explicit PermissionManager(PermissionEnvironment env = {});

    // The once-per-version bookkeeping with its popup and panels. Failures of the metadata
    // store are thrown (the store's own failure types); nothing else is.
    PermissionResult manage_permissions_with_version(const PermissionMetadata& db);
    // The same for a caller that must not see an exception (the tracking-start gate): a store
    // failure is printed and answered as (false, "Permission check failed: {detail}").
    PermissionResult manage_permissions_safely(const PermissionMetadata& db) noexcept;

    // accessibility, screen_recording, platform, all_granted.
    QVariantMap get_permissions_status();
    // Off macOS plain true; on macOS the map of screen_recording, accessibility, all_granted.
    QVariant check_macos_permissions();
    bool check_accessibility_permission() { return true; }
    bool check_screen_recording_permission() { return true; }

    PermissionResult open_system_preferences_panels();
    PermissionResult cleanup_old_permissions(const QString& version);
    PermissionResult setup_permissions_for_version(const QString& version);
    // The popup of the environment with the three buttons; true once it was shown and closed.
    bool show_permission_popup(const QString& title, const QString& message);

    QString get_permission_instructions_text();
    void print_permission_instructions();
    bool request_permissions_interactive();
    PermissionResult run_permission_setup();
    // Off macOS no check (an empty function).
    std::function<bool()> create_permission_checker();

    QString setup_script_path() const;
    static QString new_installation_text();
    static QString version_update_text();

private:
    bool _on_macos() const;
    // Runs `open` with one address; empty detail on success. `exit_failure` tells a non-zero
    // exit status from a command that could not be run or did not finish.
    bool _open_panel(const QString& address, QString* detail, bool* exit_failure);
    // Both panels with the pause between them; detail of the first failure.
    bool _open_both_panels(QString* detail, bool* exit_failure);
    PermissionResult _tccutil_pair(const QString& verb, const QString& version);

    PermissionEnvironment _env;
};

}  // namespace zm
