#include "monitoring/x11_connection.h"

#include "monitoring/display_session.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace zm {

struct XConnection::State {
    std::atomic<bool> lost{false};
    std::atomic<int> error_code{0};
    std::atomic<int> request_code{0};
};

namespace {

std::mutex g_mutex;
std::unordered_map<Display*, XConnection::State*>& connections() {
    static std::unordered_map<Display*, XConnection::State*> map;  // guarded by g_mutex
    return map;
}
std::atomic<XErrorHandler> g_previous_error{nullptr};
std::atomic<XIOErrorHandler> g_previous_io{nullptr};

XConnection::State* state_of(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = connections().find(dpy);
    return it == connections().end() ? nullptr : it->second;
}

// Protocol errors on our connections are recorded for the requester; the defaults would end
// the process on a BadMatch (a screen resized between query and grab).
int on_x_error(Display* dpy, XErrorEvent* event) {
    if (XConnection::State* state = state_of(dpy)) {
        int expected = 0;
        if (state->error_code.compare_exchange_strong(expected, event->error_code))
            state->request_code = event->request_code;
        return 0;
    }
    XErrorHandler previous = g_previous_error.load();
    return previous ? previous(dpy, event) : 0;
}

// A lost server marks our connection dead and returns; other connections (Qt's own) keep the
// behaviour they had before.
int on_io_error(Display* dpy) {
    if (XConnection::State* state = state_of(dpy)) {
        state->lost = true;
        return 0;
    }
    XIOErrorHandler previous = g_previous_io.load();
    return previous ? previous(dpy) : 0;
}

void on_io_exit(Display*, void* data) { static_cast<XConnection::State*>(data)->lost = true; }

// Called under g_mutex. Puts our handlers in place, again if someone replaced them since.
void install_handlers() {
    XErrorHandler previous_error = XSetErrorHandler(on_x_error);
    if (previous_error != on_x_error) g_previous_error = previous_error;
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
    if (previous_io != on_io_error) g_previous_io = previous_io;
}

}  // namespace

QString wayland_session() {
    const DisplaySession session = display_session();
    return session.is_wayland() ? QString("a Wayland session (%1)").arg(session.evidence) : QString();
}

XConnection::~XConnection() { close(); }

bool XConnection::open(QString* error) {
    close();
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty()) {
        if (error) *error = "no X display (DISPLAY is not set)";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        install_handlers();
    }
    Display* dpy = XOpenDisplay(name.constData());
    if (!dpy) {
        if (error) *error = QString("cannot open X display %1").arg(QString::fromLocal8Bit(name));
        return false;
    }
    auto* state = new State;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        connections()[dpy] = state;
    }
    XSetIOErrorExitHandler(dpy, on_io_exit, state);
    _dpy = dpy;
    _state = state;
    return true;
}

bool XConnection::lost() const { return _state && _state->lost.load(); }

QString XConnection::take_error() {
    if (!_state) return {};
    const int code = _state->error_code.exchange(0);
    if (code == 0) return {};
    char text[256] = {0};
    XGetErrorText(_dpy, code, text, sizeof text - 1);
    return QString("%1 (request %2)").arg(QString::fromLocal8Bit(text)).arg(_state->request_code.load());
}

void XConnection::close() {
    if (!_dpy) return;
    // The state stays registered through XCloseDisplay: errors still in flight land in it.
    XCloseDisplay(_dpy);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = connections().find(_dpy);
        if (it != connections().end() && it->second == _state) connections().erase(it);
    }
    delete _state;
    _dpy = nullptr;
    _state = nullptr;
}

}  // namespace zm
