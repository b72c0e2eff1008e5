// Handing work to the GUI thread's event loop from workers.
#include "utils/gui_thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using zm::call_on_gui_thread;
using zm::post_to;

// Turns the event loop until done() or two seconds have passed.
template <typename Done>
bool spin_until(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(GuiThreadTest, PostsFromWorkersRunOnTheContextsThreadWithWhatTheyCarried) {
    QObject context;
    std::atomic<int> ran{0};
    std::atomic<bool> on_gui{true};
    auto payload = std::make_shared<QString>("interval 7");
    QString seen[4];
    std::thread workers[4];
    for (int i = 0; i < 4; ++i) {
        workers[i] = std::thread([&, i] {
            // Each worker builds what it posts on its own thread; the receiver reads it there.
            QString text = *payload + QString(" from worker %1").arg(i);
            post_to(&context, [&, i, text] {
                if (QThread::currentThread() != context.thread()) on_gui = false;
                seen[i] = text;
                ++ran;
            });
        });
    }
    // The loop turns while the workers post, as the application's does.
    ASSERT_TRUE(spin_until([&] { return ran.load() == 4; }));
    for (auto& w : workers) w.join();
    EXPECT_TRUE(on_gui.load());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], QString("interval 7 from worker %1").arg(i));
    EXPECT_EQ(payload.use_count(), 1) << "what the posts carried is released once they ran";
}

TEST(GuiThreadTest, APostToAContextDeletedBeforeItRanIsDroppedAndReleased) {
    auto context = std::make_unique<QObject>();
    auto payload = std::make_shared<int>(1);
    bool ran = false;
    std::thread([&] { post_to(context.get(), [&ran, payload] { ran = true; }); }).join();
    EXPECT_EQ(payload.use_count(), 2);
    context.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_EQ(payload.use_count(), 1);
}

TEST(GuiThreadTest, CallOnGuiThreadFromAWorkerReturnsTheResultOrTheError) {
    int result = 0;
    bool threw = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = call_on_gui_thread<int>([] { return zm::on_gui_thread() ? 42 : -1; });
        try {
            call_on_gui_thread<int>([]() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "refused";
        }
        done = true;
    });
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(threw);
}

}  // namespace
