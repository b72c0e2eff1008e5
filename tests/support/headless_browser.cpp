#include "support/headless_browser.h"

#include "support/child_process.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace zmtest {
namespace {

// The browser's DevTools protocol over a pipe pair (it reads commands on its descriptor 3 and
// writes replies on 4, each message ending in a NUL byte).
class DevToolsPipe {
public:
    DevToolsPipe(const QString& program, const QStringList& args) {
        int to_browser[2] = {-1, -1}, from_browser[2] = {-1, -1};
        if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) return;
        std::vector<QByteArray> bytes{program.toLocal8Bit()};
        for (const QString& a : args) bytes.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& b : bytes) argv.push_back(b.data());
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // dup2 clears close-on-exec on the copies: only 3 and 4 reach the browser.
            ::dup2(to_browser[0], 3);
            ::dup2(from_browser[1], 4);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        _write_fd = to_browser[1];
        _read_fd = from_browser[0];
    }
    ~DevToolsPipe() {
        if (_write_fd >= 0) ::close(_write_fd);
        if (_read_fd >= 0) ::close(_read_fd);
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    bool started() const { return _pid > 0 && _read_fd >= 0; }

    // Sends a command and waits (at most until `deadline` on the timer) for its reply.
    QJsonObject call(int id, const QString& method, const QJsonObject& params, const QElapsedTimer& timer,
                     qint64 deadline_ms) {
        const QByteArray message = QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}})
                                       .toJson(QJsonDocument::Compact) +
                                   '\0';
        ::signal(SIGPIPE, SIG_IGN);
        if (::write(_write_fd, message.constData(), static_cast<size_t>(message.size())) != message.size()) return {};
        for (;;) {
            int at;
            while ((at = _buffer.indexOf('\0')) >= 0) {
                const QJsonObject reply = QJsonDocument::fromJson(_buffer.left(at)).object();
                _buffer.remove(0, at + 1);
                if (reply.value("id").toInt() == id) return reply;
            }
            const qint64 left = deadline_ms - timer.elapsed();
            pollfd p{_read_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[65536];
            const ssize_t n = ::read(_read_fd, chunk, sizeof chunk);
            if (n <= 0) return {};
            _buffer.append(chunk, static_cast<int>(n));
        }
    }
    // Waits for the browser to end by itself; false when it did not in time.
    bool wait(const QElapsedTimer& timer, qint64 deadline_ms) {
        while (timer.elapsed() < deadline_ms) {
            if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                return true;
            }
            ::usleep(20000);
        }
        return false;
    }

private:
    pid_t _pid = -1;
    int _write_fd = -1, _read_fd = -1;
    QByteArray _buffer;
};

QString failure(const ChildProcess& child, const char* what) {
    return QString("%1: exit %2, signal %3; stderr tail: %4")
        .arg(what)
        .arg(child.exit_code())
        .arg(child.term_signal())
        .arg(QString::fromUtf8(child.err().right(2000)));
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(QString profile_dir, int timeout_ms)
    : _profile(std::move(profile_dir)), _timeout_ms(timeout_ms) {}

QString HeadlessBrowser::program() { return QStandardPaths::findExecutable("chromium"); }

QStringList HeadlessBrowser::_common_args() const {
    QStringList args{"--headless",    "--user-data-dir=" + _profile, "--no-first-run",   "--no-default-browser-check",
                     "--disable-gpu", "--disable-extensions",        "--hide-scrollbars"};
    // Its sandbox refuses to run as root (CI).
    if (::geteuid() == 0) args << "--no-sandbox";
    return args;
}

QString HeadlessBrowser::set_cookie(const QString& url, const QString& name, const QString& value, bool http_only) {
    if (program().isEmpty()) return "chromium is not installed";
    QElapsedTimer timer;
    timer.start();
    DevToolsPipe browser(program(), _common_args() << "--remote-debugging-pipe"
                                                   << "about:blank");
    if (!browser.started()) return "cannot start chromium";
    const QJsonObject cookie{{"name", name},
                             {"value", value},
                             {"url", url},
                             {"httpOnly", http_only},
                             {"sameSite", "Strict"},
                             // Kept on disk only when it has an expiry.
                             {"expires", static_cast<double>(QDateTime::currentSecsSinceEpoch() + 3600)}};
    const QJsonObject set =
        browser.call(1, "Storage.setCookies", {{"cookies", QJsonArray{cookie}}}, timer, _timeout_ms);
    if (!set.contains("result")) return "Storage.setCookies failed: " + QString::fromUtf8(QJsonDocument(set).toJson());
    // An orderly close writes the cookie store to the profile.
    browser.call(2, "Browser.close", {}, timer, _timeout_ms);
    if (!browser.wait(timer, _timeout_ms)) return "chromium did not close in time";
    return {};
}

QString HeadlessBrowser::dump_dom(const QString& url, QString* error) {
    if (program().isEmpty()) {
        *error = "chromium is not installed";
        return {};
    }
    ChildProcess child;
    run_to_end(child, program(), _common_args() << "--dump-dom" << url, {}, _timeout_ms);
    if (!child.exited_normally() || child.exit_code() != 0 || child.out().isEmpty()) {
        *error = failure(child, "chromium --dump-dom failed");
        return {};
    }
    return QString::fromUtf8(child.out());
}

QString HeadlessBrowser::screenshot(const QString& url, const QString& png_file, QSize size) {
    if (program().isEmpty()) return "chromium is not installed";
    ChildProcess child;
    run_to_end(child, program(),
               _common_args() << "--screenshot=" + png_file
                              << QString("--window-size=%1,%2").arg(size.width()).arg(size.height()) << url,
               {}, _timeout_ms);
    if (!child.exited_normally() || child.exit_code() != 0 || !QFileInfo(png_file).size())
        return failure(child, "chromium --screenshot failed");
    return {};
}

}  // namespace zmtest
