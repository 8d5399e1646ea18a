/*
 * Checks how background work and the interface thread meet, in two tests. One runs a job that
 * cannot end until a timer handler on the interface thread releases it, so a blocked event loop
 * would hang the test instead of failing it. The other lets several threads write lines to one
 * sink and compares what its callback received, where and in which order.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QtTest/QtTest>
#include <atomic>
#include <thread>

#include "VTBackgroundCall.h"
#include "VTLineSink.h"

namespace {

TEST(VTBackgroundCall, TheInterfaceStaysLiveAndARunDoesNotStartTwice) {
    VTBackgroundCall call;
    std::atomic<bool> released{false};
    bool again = true;
    int answered = 0;
    // Meanwhile the interface thread handles a timer: it tries a second run and lets the work end.
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(call.isRunning());
        // Refused because the first run is still busy; the last check of the test shows that a new
        // run is accepted once it has ended.
        again = call.run([] {});
        released = true;
    });
    const bool ran = call.run([&] {
        while (!released) QThread::yieldCurrentThread();
        // The work may wait for the interface thread.
        QMetaObject::invokeMethod(
            qApp, [&] { ++answered; }, Qt::BlockingQueuedConnection);
        throw std::runtime_error("the server went away");  // logged, not passed on
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(again);
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(call.isRunning());
    EXPECT_TRUE(call.run([] {}));
}

TEST(VTLineSink, LinesFromManyThreadsArriveInOrderOnTheInterfaceThread) {
    std::vector<std::string> shown;
    bool elsewhere = false;
    VTLineSink sink([&](const std::string& line) {
        elsewhere = elsewhere || QThread::currentThread() != qApp->thread();
        shown.push_back(line);
    });
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < kLines; ++i) sink.appendLine(std::to_string(t) + ":" + std::to_string(i));
        });
    for (std::thread& t : threads) t.join();
    // Joined writers may leave lines still queued, so events are handled until all 4 * 500 = 2000
    // have arrived.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.size() == size_t(kThreads * kLines); }, 30000));
    EXPECT_FALSE(elsewhere);
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : shown) {
        const int t = std::stoi(line.substr(0, line.find(':')));
        // Threads may interleave freely, but each one's own lines must count up: after "2:0" the
        // next line from thread 2 has to be "2:1".
        EXPECT_EQ(line, std::to_string(t) + ":" + std::to_string(next[size_t(t)]++));
    }
}

}  // namespace
