#include "monitoring/xinput_listener.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zm {

bool raw_motion_moves_pointer(const unsigned char* mask, int mask_len) {
    // Bits 0 and 1 of the first byte (XIMaskIsSet for valuators 0 and 1).
    return mask && mask_len > 0 && (mask[0] & 0x03) != 0;
}

XInputListener::XInputListener() {
    if (::pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0) _pipe[0] = _pipe[1] = -1;
}

XInputListener::~XInputListener() {
    _x.close();
    for (int fd : _pipe)
        if (fd >= 0) ::close(fd);
}

QString XInputListener::open() {
    const QString wayland = wayland_session();
    if (!wayland.isEmpty()) return QString("this is %1, where X clients see no global input").arg(wayland);
    if (_pipe[0] < 0) return QString("cannot create the stop pipe: %1").arg(qt_error_string(errno));
    QString error;
    if (!_x.open(&error)) return error;
    Display* dpy = _x.display();
    int event = 0, err = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &_opcode, &event, &err)) {
        _x.close();
        return "the X server has no XInput extension";
    }
    int major = 2, minor = 2;
    // Version 2.2: raw events keep coming while another client holds a grab.
    if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        _x.close();
        return QString("the X server offers XInput %1.%2, 2.2 is needed").arg(major).arg(minor);
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;  // slaves too would report every event twice
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XSync(dpy, False);
    const QString x_error = _x.take_error();
    if (!x_error.isEmpty() || _x.lost()) {
        _x.close();
        return QString("cannot listen for XInput2 raw events: %1")
            .arg(x_error.isEmpty() ? "X connection lost" : x_error);
    }
    return {};
}

QString XInputListener::run(const Sink& sink) {
    // The connection ends on this thread: after a lost server Xlib keeps the display locked for
    // the thread that saw the loss, and a close from any other thread would wait for ever.
    const QString result = _read_events(sink);
    _x.close();
    return result;
}

QString XInputListener::_read_events(const Sink& sink) {
    Display* dpy = _x.display();
    if (!dpy) return "the listener is not connected";
    const int x_fd = ConnectionNumber(dpy);
    while (!_stopped.load()) {
        while (XPending(dpy) > 0 && !_stopped.load()) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != _opcode || !XGetEventData(dpy, cookie)) continue;
            InputEvent input;
            bool known = true;
            switch (cookie->evtype) {
                case XI_RawButtonPress: input.kind = InputEvent::Kind::ButtonDown; break;
                case XI_RawButtonRelease: input.kind = InputEvent::Kind::ButtonUp; break;
                case XI_RawMotion: {
                    const XIValuatorState& valuators = static_cast<XIRawEvent*>(cookie->data)->valuators;
                    input.kind = InputEvent::Kind::PointerMove;
                    known = raw_motion_moves_pointer(valuators.mask, valuators.mask_len);
                    break;
                }
                case XI_RawKeyPress: input.kind = InputEvent::Kind::KeyDown; break;
                default: known = false;
            }
            if (known && input.kind != InputEvent::Kind::PointerMove && input.kind != InputEvent::Kind::KeyDown)
                input.button = static_cast<XIRawEvent*>(cookie->data)->detail;
            XFreeEventData(dpy, cookie);
            if (known) sink(input);
        }
        if (_x.lost()) return "the connection to the X server was lost";
        if (_stopped.load()) break;
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) return QString("poll failed: %1").arg(qt_error_string(errno));
        if (ready > 0 && (fds[0].revents & (POLLERR | POLLNVAL))) return "the connection to the X server was lost";
        // POLLHUP: XPending reads the end of the stream and reports the loss on the next pass.
    }
    return {};
}

void XInputListener::stop() {
    _stopped = true;
    if (_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(_pipe[1], &byte, 1);
    }
}

InputListenerFactory default_input_listener_factory() {
    return [] { return std::unique_ptr<InputListener>(new XInputListener); };
}

}  // namespace zm
