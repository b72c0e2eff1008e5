// The avatar picture of the tracker window's navbar: a plain GET of the profile's image address
// on a short-lived thread of its own (the GUI thread never waits for the network), the bounded
// answer decoded back on the GUI thread, and the round 32-pixel picture made from it.
#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>

namespace zm {

// Only http and https addresses are fetched; anything else (file:, ftp:, no scheme) is refused.
bool is_fetchable_avatar_address(const QString& address);

class AvatarDownload {
public:
    struct Limits {
        int timeout_ms = 10000;              // whole request, connection included
        qint64 max_bytes = 4 * 1024 * 1024;  // a longer body is a failure
        int max_side = 2048;                 // larger pictures are not decoded
    };

    // Fetches address and decodes the answer when its status is 200. done(image) runs once on the
    // thread of context, through its event loop, with the picture scaled to fit 32 x 32 (smooth,
    // aspect kept) or a null image on any failure. An address that is not http/https calls
    // nothing and returns null. Drop the handle (or call abandon) before context goes away.
    static std::shared_ptr<AvatarDownload> start(const QString& address, QObject* context,
                                                 std::function<void(const QImage&)> done, Limits limits);
    static std::shared_ptr<AvatarDownload> start(const QString& address, QObject* context,
                                                 std::function<void(const QImage&)> done) {
        return start(address, context, std::move(done), Limits());
    }

    // After this returns, done is never called and the transfer is cut short. Never waits for the
    // thread, which ends by itself.
    void abandon();
    ~AvatarDownload() { abandon(); }

    struct State;

private:
    explicit AvatarDownload(std::shared_ptr<State> state) : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
};

// The picture scaled to fit diameter x diameter and painted as a texture into a circle of that
// diameter on a transparent canvas (anti-aliased, no outline).
QPixmap round_avatar(const QImage& image, int diameter = 32);

}  // namespace zm
