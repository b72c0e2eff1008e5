// Chromium without a display, on a profile folder of its own: pages are loaded as a person's
// browser loads them (cookies, CSS, the page's security headers) and read back as their DOM or
// as a picture. Every run is bounded; as root the browser runs without its sandbox.
#pragma once

#include <QSize>
#include <QString>

namespace zmtest {

class HeadlessBrowser {
public:
    // The profile (cookies among it) lives in profile_dir, which must exist.
    explicit HeadlessBrowser(QString profile_dir, int timeout_ms = 90000);

    // The browser's path, or empty when it is not installed.
    static QString program();

    // Puts a cookie into the profile, as a page of `url` that set it would have (the browser
    // closes afterwards and keeps it on disk). Empty on success, else what went wrong.
    QString set_cookie(const QString& url, const QString& name, const QString& value, bool http_only = true);
    // The page's DOM once loaded (--dump-dom); empty with *error set when the browser failed.
    QString dump_dom(const QString& url, QString* error);
    // A PNG of the page as a window of `size` shows it. Empty on success, else what went wrong.
    QString screenshot(const QString& url, const QString& png_file, QSize size);

private:
    QStringList _common_args() const;

    QString _profile;
    int _timeout_ms;
};

}  // namespace zmtest
