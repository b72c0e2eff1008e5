// The system side of permission management: the probes and the command runner. On macOS the
// probes ask CoreGraphics and the text input sources; elsewhere they are stand-ins, and the
// macOS commands are recorded instead of run.
#include "platform/permissions.h"

#include <QGuiApplication>
#include <QScreen>

#ifdef Q_OS_MACOS
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#endif

namespace zm {
namespace {

#ifdef Q_OS_MACOS
class MacPermissionProbes : public PermissionProbes {
public:
    bool main_display_bounds_readable() override {
        const CGRect bounds = CGDisplayBounds(CGMainDisplayID());
        return bounds.size.width > 0 && bounds.size.height > 0;
    }
    bool keyboard_input_source_available() override {
        TISInputSourceRef source = TISCopyCurrentKeyboardInputSource();
        if (!source) return false;
        CFRelease(source);
        return true;
    }
};
#else
// Here the screen counts as readable when the application has a primary screen with a size;
// keyboard input needs no grant.
class StandInPermissionProbes : public PermissionProbes {
public:
    bool main_display_bounds_readable() override {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen && !screen->geometry().isEmpty();
    }
    bool keyboard_input_source_available() override { return true; }
};
#endif

}  // namespace

std::shared_ptr<PermissionProbes> default_permission_probes() {
#ifdef Q_OS_MACOS
    return std::make_shared<MacPermissionProbes>();
#else
    return std::make_shared<StandInPermissionProbes>();
#endif
}

CommandResult RecordingCommandRunner::run(const QString& program, const QStringList& args, int timeout_ms) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _calls << (args.isEmpty() ? program : program + " " + args.join(' '));
        _timeouts << timeout_ms;
    }
    if (answer) return answer(program, args, timeout_ms);
    CommandResult result;
    result.started = true;
    result.exit_code = 0;
    return result;
}

QStringList RecordingCommandRunner::calls() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
}

QList<int> RecordingCommandRunner::timeouts() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _timeouts;
}

std::shared_ptr<CommandRunner> default_permission_command_runner() {
#ifdef Q_OS_MACOS
    return default_command_runner();
#else
    return std::make_shared<RecordingCommandRunner>();
#endif
}

}  // namespace zm
