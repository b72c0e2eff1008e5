// The desktop session from the environment, and the one line the log gets about it.
#include "monitoring/display_session.h"

#include <gtest/gtest.h>

using namespace zm;

namespace {

QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> variables) {
    QProcessEnvironment env;
    for (const auto& [name, value] : variables) env.insert(name, value);
    return env;
}

TEST(DisplaySession, TheEnvironmentDecidesTheSession) {
    const struct {
        const char* name;
        QProcessEnvironment env;
        const char* kind;
        const char* evidence;
    } cases[] = {
        {"X11 desktop", environment({{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}), "x11", "XDG_SESSION_TYPE=x11"},
        {"DISPLAY alone", environment({{"DISPLAY", ":1"}}), "x11", "DISPLAY=:1"},
        {"a tty session type with a DISPLAY", environment({{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":1"}}), "x11",
         "DISPLAY=:1"},
        {"Wayland desktop with XWayland",
         environment({{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}), "wayland",
         "WAYLAND_DISPLAY=wayland-0"},
        {"WAYLAND_DISPLAY alone", environment({{"WAYLAND_DISPLAY", "wayland-1"}}), "wayland",
         "WAYLAND_DISPLAY=wayland-1"},
        {"session type alone, any case", environment({{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}), "wayland",
         "XDG_SESSION_TYPE=wayland"},
        {"a Wayland compositor's socket beats a session type of x11",
         environment({{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}), "wayland",
         "WAYLAND_DISPLAY=wayland-0"},
        {"session type x11 without a DISPLAY", environment({{"XDG_SESSION_TYPE", "x11"}}), "x11",
         "XDG_SESSION_TYPE=x11"},
        {"nothing", environment({}), "none", ""},
        {"empty values are no values",
         environment({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}}), "none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DisplaySession session = detect_display_session(c.env);
        EXPECT_EQ(session.name(), c.kind);
        EXPECT_EQ(session.evidence, c.evidence);
        EXPECT_EQ(session.is_wayland(), QString(c.kind) == "wayland");
    }
}

TEST(DisplaySession, TheStartUpLineSaysWhatScreenshotsAndActivityUse) {
    const struct {
        QProcessEnvironment env;
        const char* line;
    } cases[] = {
        {environment({{"DISPLAY", ":0"}}),
         "Session: x11 (DISPLAY=:0) — screenshots: X11 root window grab, activity: XInput2 raw input"},
        {environment({{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}),
         "Session: wayland (WAYLAND_DISPLAY=wayland-0) — screenshots: desktop portal "
         "(org.freedesktop.portal.Screenshot), activity: compositor idle signals (KIdleTime, or "
         "org.gnome.Mutter.IdleMonitor)"},
        {environment({}), "Session: none — screenshots: unavailable (no display), activity: unavailable (no display)"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_display_session(c.env).summary(), c.line);
}

}  // namespace
