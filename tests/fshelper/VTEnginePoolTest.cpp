/*
 * Checks how VTInetCacheMgr lends engines to threads: one lasting engine, further ones while it is
 * busy, and one engine per thread for nested calls. The fixture replaces the factory of
 * VTInetFactory, so each engine made is a CookieInet recorded in made, and engine(i) is the one
 * made as number i. Holder and VTEngineLease keep engines busy while a test looks at the pool's
 * count, the engines' locks and their disconnect calls. An engine is released on the thread that
 * acquired it, which is why a second engine takes a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "VTInetCacheMgr.h"
#include "VTInetFactory.h"
#include "support/LogCapture.h"
#include "support/ScriptedInet.h"
#include "support/TestHome.h"

namespace {

using vttest::LogCapture;

using vttest::ScriptedInet;

// A scripted engine with a cookie jar; every engine counts the threads inside it.
class CookieInet : public ScriptedInet {
public:
    using ScriptedInet::ScriptedInet;

    void setCookie(const std::string& name, const std::string& value) {
        std::lock_guard<std::mutex> g(jarLock_);
        jar_.emplace_back(name, value);
    }
    std::vector<std::pair<std::string, std::string>> cookies() const { return componentCookies(); }

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

protected:
    std::vector<std::pair<std::string, std::string>> componentCookies() const override {
        std::lock_guard<std::mutex> g(jarLock_);
        return jar_;
    }
    void componentAddCookie(const std::string& name, const std::string& value) override { setCookie(name, value); }
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr*) override {
        // fetch_add returns the count before this call, so any value but 0 means another thread is
        // already inside: of two threads at once, the first sees 0 and the second sees 1 and adds
        // an overlap. The yield gives other threads a chance to run into the gap.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return step("properties");
    }

private:
    mutable std::mutex jarLock_;
    std::vector<std::pair<std::string, std::string>> jar_;
};

// Runs a function on a thread of its own that keeps its engine until told to let go.
class Holder {
public:
    explicit Holder(VTInetCacheMgr& cache) : cache_(cache) {
        // The thread starts in the constructor's body, when lock_, changed_ and the flags it uses
        // are already set up although they are declared after thread_.
        thread_ = std::thread([this] {
            std::shared_ptr<VTInet> engine = cache_.inetEngineAcquire(false);
            std::unique_lock<std::mutex> g(lock_);
            engine_ = engine;
            taken_ = true;
            changed_.notify_all();
            changed_.wait(g, [this] { return letGo_; });
            // The lock is let go first, so the pool is not called while engine() could be waiting
            // for it.
            g.unlock();
            cache_.inetEngineRelease(engine);
        });
        std::unique_lock<std::mutex> g(lock_);
        // The constructor returns only once the thread has its engine, so a test can count on that
        // engine being busy from the next line on.
        changed_.wait(g, [this] { return taken_; });
    }
    ~Holder() { letGo(); }
    void letGo() {
        // After the first call the thread is joined and this returns at once, so a test may let go
        // early and leave the destructor nothing to do.
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            letGo_ = true;
        }
        changed_.notify_all();
        // After the join the release is complete, and the pool can be checked straight away.
        // engine_ is kept, so engine() still answers afterwards.
        thread_.join();
    }
    std::shared_ptr<VTInet> engine() {
        std::lock_guard<std::mutex> g(lock_);
        return engine_;
    }

private:
    VTInetCacheMgr& cache_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool taken_ = false, letGo_ = false;
    std::shared_ptr<VTInet> engine_;
};

class VTEnginePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = std::make_shared<VTSiteParams>();
        params->strSiteName = "Pool";
        params->strSiteGUID = "8A1B2C3D-4E5F-4A6B-9C7D-0E1F2A3B4C5D";
        params->strSiteServerType = "0";
        params->iInetCmdRetryCnt = 0;
        made.clear();
        // The factory captures the fixture, so TearDown has to remove it before the fixture goes.
        // It can be called from several threads at once, hence madeLock around made.
        VTInetFactory::setFactoryForTesting([this](int, const std::shared_ptr<VTSiteParams>& p) {
            std::lock_guard<std::mutex> g(madeLock);
            if (nullEngine) return std::shared_ptr<VTInet>();
            auto engine = std::make_shared<CookieInet>(p);
            made.push_back(engine);
            return std::shared_ptr<VTInet>(engine);
        });
        cache = std::make_unique<VTInetCacheMgr>(params);
    }
    void TearDown() override {
        // The pool goes first, while the test factory is still in place.
        cache.reset();
        VTInetFactory::setFactoryForTesting(nullptr);
    }
    CookieInet& engine(size_t i) {
        std::lock_guard<std::mutex> g(madeLock);
        // The reference outlives the lock because made holds the engine by pointer: when the
        // vector grows, the pointers move and the engine stays where it is.
        return *made.at(i);
    }
    size_t madeCount() {
        std::lock_guard<std::mutex> g(madeLock);
        return made.size();
    }

    vttest::TestHome home;
    std::shared_ptr<VTSiteParams> params;
    std::mutex madeLock;
    std::vector<std::shared_ptr<CookieInet>> made;
    bool nullEngine = false;
    std::unique_ptr<VTInetCacheMgr> cache;
};

TEST_F(VTEnginePoolTest, TheFirstEngineIsAnnouncedAsNumberZeroAndLasts) {
    LogCapture log;
    std::shared_ptr<VTInet> first = cache->inetEngineAcquire(false);
    ASSERT_TRUE(first);
    // The number is the count of engines before this one, so even the first is announced as busy
    // connections, with #0.
    EXPECT_EQ(log.count("All connections are currently busy, opening connection #0"), 1);
    EXPECT_EQ(first->inetConnect(), 0u);
    cache->inetEngineRelease(first);

    EXPECT_EQ(cache->engineCount(), 1u);
    EXPECT_EQ(engine(0).calls["disconnect"], 0);
    EXPECT_TRUE(engine(0).connected);
    for (int i = 0; i < 3; ++i) {
        VTEngineLease lease(*cache);
        EXPECT_EQ(lease.get(), first);
    }
    EXPECT_EQ(madeCount(), 1u);
    // The three leases above reused the free engine, so the count of announcements is still the
    // one from the start.
    EXPECT_EQ(log.count("All connections are currently busy"), 1);
}

TEST_F(VTEnginePoolTest, TwoOverlappingCallsUseTwoEnginesAndTheSecondIsDropped) {
    LogCapture log;
    VTEngineLease first(*cache);
    std::shared_ptr<VTInet> second;
    // A second lease on this thread would be a nested call and get the first engine again, so the
    // overlap needs another thread.
    std::thread other([&] {
        VTEngineLease lease(*cache);
        second = lease.get();
        EXPECT_EQ(cache->engineCount(), 2u);
    });
    other.join();

    ASSERT_TRUE(second);
    EXPECT_NE(second, first.get());
    EXPECT_EQ(log.count("opening connection #1"), 1);
    EXPECT_EQ(cache->engineCount(), 1u);
    EXPECT_GE(engine(1).calls["disconnect"], 1);
    EXPECT_EQ(engine(0).calls["disconnect"], 0);
    // Given back, the dropped engine is free: nothing still holds its lock.
    EXPECT_TRUE(second->lock().try_lock());
    // Undoes the try_lock above, which had taken the engine's lock.
    second->lock().unlock();
}

TEST_F(VTEnginePoolTest, FurtherEnginesCopyTheFirstOnesCookiesOnWebDavSitesOnly) {
    struct Case {
        const char* type;
        // Types "1" and "13" copy with tls 0 as well, while "6" copies only with tls 1: the same
        // type gives no cookies in the row with 0.
        int tls;
        bool copies;
    } cases[] = {{"1", 0, true}, {"13", 0, true}, {"6", 1, true}, {"1", 1, true},
                 {"6", 0, false}, {"0", 0, false}, {"4", 0, false}, {"5", 0, false}};
    for (const Case& c : cases) {
        // Each case gets a new pool and an empty made, so engine(0) is the case's own first
        // engine. The framework's own SetUp and TearDown run around the loop too; a second
        // TearDown finds the cache already empty and does no harm.
        SetUp();
        params->strSiteServerType = c.type;
        params->iHttpSslMode = c.tls;
        {
            VTEngineLease first(*cache);
            // The cookies are set after the first engine was made and before the second one is, so
            // the second can only have them by copying.
            engine(0).setCookie("session", "s1");
            engine(0).setCookie("lb", "node2");
            std::vector<std::pair<std::string, std::string>> copied;
            std::thread other([&] {
                VTEngineLease lease(*cache);
                copied = static_cast<CookieInet&>(*lease.get()).cookies();
            });
            other.join();
            auto want = c.copies ? engine(0).cookies() : std::vector<std::pair<std::string, std::string>>{};
            EXPECT_EQ(copied, want) << c.type << " tls " << c.tls;
        }
        TearDown();
    }
}

TEST_F(VTEnginePoolTest, ReleasingTheFirstEngineOrAForeignOneChangesNothing) {
    Holder holder(*cache);  // the first engine, busy on another thread
    auto foreign = std::make_shared<CookieInet>(params);
    // This engine was never in the pool: releasing it must neither disconnect it nor change the
    // count, and a null engine is ignored as well.
    cache->inetEngineRelease(foreign);
    cache->inetEngineRelease(nullptr);
    EXPECT_EQ(cache->engineCount(), 1u);
    EXPECT_EQ(foreign->calls["disconnect"], 0);
    // The first engine is still the other thread's.
    EXPECT_FALSE(holder.engine()->lock().try_lock());

    holder.letGo();
    EXPECT_EQ(cache->engineCount(), 1u);
    EXPECT_EQ(engine(0).calls["disconnect"], 0);
    // Taking the lock from this thread works only because the holder's thread has given it back.
    EXPECT_TRUE(holder.engine()->lock().try_lock());
    holder.engine()->lock().unlock();
}

TEST_F(VTEnginePoolTest, ANestedAcquireOnOneThreadKeepsItsEngineUntilTheOuterRelease) {
    Holder holder(*cache);  // the first engine is busy, so this thread gets a second one
    std::shared_ptr<VTInet> outer = cache->inetEngineAcquire(false);
    std::shared_ptr<VTInet> inner = cache->inetEngineAcquire(false);
    EXPECT_EQ(inner, outer);
    EXPECT_NE(outer, holder.engine());
    EXPECT_EQ(madeCount(), 2u);

    cache->inetEngineRelease(inner);
    EXPECT_EQ(cache->engineCount(), 2u);  // still in the outer call's hands
    EXPECT_EQ(engine(1).calls["disconnect"], 0);
    // Asked from another thread, because the thread that holds the lock cannot learn from its own
    // try_lock whether others are kept out.
    std::thread probe([&] { EXPECT_FALSE(outer->lock().try_lock()); });
    probe.join();

    cache->inetEngineRelease(outer);
    EXPECT_EQ(cache->engineCount(), 1u);
    EXPECT_GE(engine(1).calls["disconnect"], 1);
    std::thread probeAgain([&] {
        EXPECT_TRUE(outer->lock().try_lock());
        outer->lock().unlock();
    });
    probeAgain.join();
}

TEST_F(VTEnginePoolTest, TenSimultaneousCallsMakeTenEngines) {
    constexpr int kCalls = 10;
    std::mutex lock;
    std::condition_variable allIn;
    int inside = 0;
    std::vector<VTInet*> seen(kCalls, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i] {
            // The lease is declared before the guard and so destroyed after it: the test's lock is
            // free again before the engine goes back to the pool.
            VTEngineLease lease(*cache);
            std::unique_lock<std::mutex> g(lock);
            seen[i] = lease.get().get();
            ++inside;
            allIn.notify_all();
            // No thread gives its engine back until all ten have one. Without this wait an early
            // thread could finish and its engine serve a later one, leaving fewer than ten.
            allIn.wait(g, [&] { return inside == kCalls; });
        });
    }
    for (std::thread& t : threads) t.join();

    std::set<VTInet*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), size_t(kCalls));
    EXPECT_EQ(madeCount(), size_t(kCalls));
    EXPECT_EQ(cache->engineCount(), 1u);
    int disconnected = 0;
    // Counts engines, not calls: one that was disconnected twice still adds 1. Ten engines with
    // the first one lasting give 9.
    for (size_t i = 0; i < madeCount(); ++i) disconnected += engine(i).calls["disconnect"] > 0;
    EXPECT_EQ(disconnected, kCalls - 1);
    EXPECT_EQ(engine(0).calls["disconnect"], 0);
}

TEST_F(VTEnginePoolTest, ManyThreadsGrowAndShrinkThePoolWithoutSharingAnEngine) {
    std::shared_ptr<VTInet> lasting;
    {
        VTEngineLease warm(*cache);  // the lasting engine exists before the crowd comes
        lasting = warm.get();
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                VTEngineLease lease(*cache);
                if (!lease) {
                    ++failures;
                    continue;
                }
                VTFileSystemObjectPtr record;
                // Sixteen threads make 200 calls each, 3200 in all, and a call that gets an engine
                // but fails counts as a failure too.
                if (lease->inetGetProperties("/x", &record) != 0) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    {
        VTEngineLease after(*cache);
        EXPECT_EQ(after.get(), lasting);
    }
    EXPECT_EQ(cache->engineCount(), 1u);
    int overlaps = 0, dropped = 0;
    for (size_t i = 0; i < madeCount(); ++i) {
        overlaps += engine(i).overlaps.load();
        dropped += engine(i).calls["disconnect"] > 0;
    }
    EXPECT_EQ(overlaps, 0);
    // With a single engine there would have been no growth to test, so at least one more must have
    // been made.
    EXPECT_GT(madeCount(), 1u);
    // Each engine but the lasting one was dropped: with 5 made, 4 were disconnected.
    EXPECT_EQ(size_t(dropped), madeCount() - 1);
}

TEST_F(VTEnginePoolTest, ANullEngineFromTheFactoryIsAnEmptyLease) {
    nullEngine = true;
    {
        VTEngineLease lease(*cache);
        EXPECT_FALSE(lease);
    }
    EXPECT_EQ(cache->inetEngineAcquire(false), nullptr);
    // A null engine is not kept in the pool, so nothing is left that a later call could be given.
    EXPECT_EQ(cache->engineCount(), 0u);
    nullEngine = false;
    VTEngineLease lease(*cache);
    // The earlier failures leave no trace: once the factory delivers again, the same pool lends an
    // engine.
    EXPECT_TRUE(lease);
    EXPECT_EQ(cache->engineCount(), 1u);
}

}  // namespace

namespace {

// Ending the helper stops the operations of the engines in use and leaves free engines as
// they are (a cancel request left on one would fail its next operation).
TEST_F(VTEnginePoolTest, InterruptingAllCancelsOnlyTheEnginesInUse) {
    std::shared_ptr<VTInet> first = cache->inetEngineAcquire(false);
    // This thread still has the first engine, so the holder's thread is given a second. Releasing
    // the first then leaves one free engine and one in use, the two states the interrupt has to
    // tell apart.
    Holder holder(*cache);
    cache->inetEngineRelease(first);
    ASSERT_EQ(cache->engineCount(), 2u);

    cache->inetEngineInterruptAll();
    EXPECT_TRUE(holder.engine()->bCancelOperation);
    EXPECT_FALSE(first->bCancelOperation);
    holder.letGo();
}

}  // namespace
