// Prints a line for every top-level window mapped on the display, with the time it happened on
// the monotonic clock (the clock Python's time.monotonic() reads), so a driver can measure from
// the moment it started a program or pressed a key to a window appearing:
//   <seconds> <window id> <title>
// It prints "ready" once it listens. Ends when its standard input closes or the display does.
//   zm_map_watch
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <unistd.h>

// X11 last: its macros (None, Bool, Status) would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
}  // namespace

int main() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "zm_map_watch: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    std::printf("ready\n");
    std::fflush(stdout);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != MapNotify || event.xmap.override_redirect) continue;
            const double at = now();
            char* name = nullptr;
            XFetchName(dpy, event.xmap.window, &name);
            std::printf("%.6f 0x%lx %s\n", at, event.xmap.window, name ? name : "");
            std::fflush(stdout);
            if (name) XFree(name);
        }
        if (poll(fds, 2, -1) < 0) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    XCloseDisplay(dpy);
    return 0;
}
