// How the sync manager takes what an upload met: a service that asks to wait, a refusal that
// follows a lost connection, and an account change while intervals wait.
#include "support/sync_test_access.h"
#include "sync/sync_fixture.h"

#include <QLocale>

using namespace zm;
using namespace zmtest;

namespace {

// The wall clock as it is, with a steady clock the test moves forward.
class SteppedClock : public zm::SystemClock {
public:
    double steady_seconds() const override { return zm::SystemClock::steady_seconds() + offset.load(); }
    void advance(double seconds) { offset = offset.load() + seconds; }

private:
    std::atomic<double> offset{0};
};

}  // namespace

// A service that asks to wait (Retry-After on 429 or 503) holds the next pass back that long, at
// most ten minutes, forced passes included; without the header, or on another status, the next
// pass goes at once.
TEST_F(SyncTest, RetryAfterHoldsTheNextPassBackAtMostTenMinutes) {
    auto clock = std::make_shared<SteppedClock>();
    manager->set_clock(clock);
    sign_in();
    const std::string in_90_s =
        QLocale::c()
            .toString(QDateTime::currentDateTimeUtc().addSecs(90), "ddd, dd MMM yyyy hh:mm:ss 'GMT'")
            .toStdString();
    const struct {
        int status;
        std::string retry_after;
        int held_s;
    } cases[] = {{429, "120", 120}, {503, "3600", 600}, {503, in_90_s, 90}, {429, "", 0},
                 {503, "", 0},      {500, "120", 0},    {504, "", 0}};
    int minute = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after);
        service.script(
            [&](const Upload&, int) { return Answer{Answer::Reject, c.status, "Busy", 0, true, c.retry_after}; });
        EXPECT_FALSE(create_on_worker(minute_interval(minute++)).value("synced").toBool());
        EXPECT_EQ(waiting(), 1);
        service.script(nullptr);  // the service takes everything from now on
        if (c.held_s > 0) {
            clock->advance(c.held_s - 5);
            zmtest::SyncManagerTestAccess::periodic_sync(*manager);
            manager->force_sync();
            EXPECT_EQ(manager->passes_running(), 0) << "held back";
            clock->advance(10);
        }
        const int before = seen->completed.size();
        zmtest::SyncManagerTestAccess::periodic_sync(*manager);
        EXPECT_EQ(manager->passes_running(), 1);
        // Its upload brings the manager back online (which may start one more, empty pass).
        ASSERT_TRUE(wait_until(
            [&] { return seen->completed.size() > before && manager->is_online() && manager->passes_running() == 0; },
            10000));
        QCoreApplication::processEvents();  // and its signals, sent before it ended
        EXPECT_EQ(waiting(), 0);
    }
    EXPECT_EQ(service.kept(), minute);
    EXPECT_TRUE(seen->action_errors.isEmpty()) << seen->action_errors.join(" | ").toStdString();
}

// After a time-out the manager is offline; a refusal that follows is still the service's word,
// so an expired session reaches the controller with its log-out.
TEST_F(SyncTest, AReplyOfTheServiceIsNeverTakenForANetworkFailure) {
    sign_in();
    QList<bool> logouts;
    QObject::connect(manager.get(), &SyncManager::api_error_with_actions, manager.get(),
                     [&](const QString&, bool logout, bool) { logouts << logout; });
    service.script([](const Upload&, int index) {
        return index == 0 ? Answer{Answer::Accept, 200, {}, STALL_PAST_TIMEOUT_MS, false}
                          : Answer{Answer::Reject, 401, "Token expired"};
    });
    EXPECT_FALSE(create_on_worker(minute_interval(0)).value("synced").toBool());
    ASSERT_TRUE(wait_until([&] { return !manager->is_online(); }, 2000));
    // The refresh the 401 asks for fails too (this service has none).
    EXPECT_FALSE(create_on_worker(minute_interval(1)).value("synced").toBool());
    ASSERT_TRUE(wait_until([&] { return !seen->action_errors.isEmpty(); }, 2000));
    EXPECT_EQ(seen->action_errors, QStringList{"Authentication expired and could not be refreshed"});
    EXPECT_EQ(logouts, QList<bool>{true});
    EXPECT_EQ(waiting(), 2);
}

// Each upload goes out only under the token of the interval's own account. A pass started for
// Ana stops when Bo signs in meanwhile, or when she signs out; an interval of Ana's captured
// under Bo's sign-in waits; Bo's passes leave Ana's rows alone. Once Ana is back, all of hers
// arrive under her token, each once, and nobody was told of an error.
TEST_F(SyncTest, AnotherAccountsIntervalsNeverGoOutUnderTheSignedInToken) {
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"Ana signs out", [&] { client->clear_session(); }},
        {"Bo signs in",
         [&] { ASSERT_TRUE(client->authenticate("bo@example.com", "pw-bo").value("success").toBool()); }},
    };
    int first_minute = 0;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        sign_in();
        store_waiting(3, first_minute);
        first_minute += 3;
        const int requests_before = service.requests();
        const qint64 waiting_before = waiting();
        Gate gate;
        service.script([&](const Upload&, int index) {
            if (index == requests_before) gate.wait();
            return Answer{};
        });
        const int passes_before = seen->completed.size();
        manager->_start_pass();
        ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
        c.change();
        gate.open();
        ASSERT_TRUE(
            wait_until([&] { return seen->completed.size() > passes_before && !manager->is_syncing(); }, 10000));
        EXPECT_EQ(service.requests() - requests_before, 1) << "only the upload already on its way under Ana's token";
        EXPECT_EQ(waiting() - waiting_before, -1);
        service.script(nullptr);
    }

    const QVariantMap result = create_on_worker(minute_interval(first_minute));  // Ana's, with Bo signed in
    EXPECT_TRUE(result.value("success").toBool());
    EXPECT_FALSE(result.value("synced").toBool());
    manager->set_current_user(8);
    ASSERT_TRUE(pass());
    EXPECT_EQ(service.requests(), 2);
    EXPECT_EQ(waiting(), 5);

    sign_in();
    manager->set_current_user(7);
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 7);
    EXPECT_EQ(service.repeats(), 0);
    for (const Upload& up : service.uploads()) {
        EXPECT_EQ(up.user, "7");
        EXPECT_EQ(up.authorization, "Bearer access-1");
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen->api_errors.isEmpty()) << seen->api_errors.join(" | ").toStdString();
    EXPECT_TRUE(seen->action_errors.isEmpty()) << seen->action_errors.join(" | ").toStdString();
}
