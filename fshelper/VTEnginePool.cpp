// The engine pool of the record cache: every remote call of the helper takes an engine
// just before the call and gives it back right after it. The first engine lasts for the
// life of the helper; every further one is made while all others are busy and is
// disconnected and dropped when it is given back. An engine is in use exactly while a
// thread holds its recursive lock.
//
// The pool lock is held only while the list is searched or changed; the disconnect of a
// dropped engine (a network call) runs after it is released.
#include <algorithm>

#include "VTInetCacheMgr.h"

namespace {
constexpr const char* kClassName = "VTInetCacheMgr";
}

VTEngineLease::VTEngineLease(VTInetCacheMgr& cache, bool evenWhenNotAnswering)
    : cache_(cache),
      engine_(!evenWhenNotAnswering && cache.serverNotAnswering() ? nullptr : cache.inetEngineAcquire(false)) {}

VTEngineLease::~VTEngineLease() {
    if (!engine_) return;
    cache_.noteEngineCall(*engine_);
    cache_.inetEngineRelease(engine_);
}

std::shared_ptr<VTInet> VTInetCacheMgr::inetEngineAcquire(bool) {
    std::lock_guard<std::recursive_mutex> poolGuard(arrayOfOpenInetEnginesLock);
    try {
        for (const std::shared_ptr<VTInet>& engine : arrayOfOpenInetEngines) {
            // Free, or already held by this thread (the lock is recursive).
            if (engine->lock().try_lock()) {
                ++engineHolds_[engine.get()];
                return engine;
            }
        }

        VTLogMsgInfo("All connections are currently busy, opening connection #%d", arrayOfOpenInetEngines.size());
        std::shared_ptr<VTInet> engine = siteParams->createInetEngine();
        if (!engine) {
            VTLogMsgError("No remote access engine could be made for the site %@", siteParams->strSiteName);
            return nullptr;
        }
        // Nobody else knows the new engine yet: its lock is free. Only ever trying an
        // engine's lock here means the pool lock never waits for an engine.
        if (!engine->lock().try_lock()) engine->lock().lock();
        arrayOfOpenInetEngines.push_back(engine);
        engineHolds_[engine.get()] = 1;
        // Cookies that the lasting engine obtained are reused by the others.
        if (arrayOfOpenInetEngines.size() > 1 && siteParams->isServerHTTPX()) {
            try {
                engine->inetCopyCookies(*arrayOfOpenInetEngines.front());
            } catch (const std::exception& e) {
                VTLogException(kClassName, "inetEngineAcquire:", __LINE__, e);
            }
        }
        return engine;
    } catch (const std::exception& e) {
        VTLogException(kClassName, "inetEngineAcquire:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "inetEngineAcquire:", __LINE__);
    }
    return nullptr;
}

void VTInetCacheMgr::inetEngineRelease(const std::shared_ptr<VTInet>& engine) {
    if (!engine) return;
    std::shared_ptr<VTInet> dropped;
    try {
        std::lock_guard<std::recursive_mutex> poolGuard(arrayOfOpenInetEnginesLock);
        auto found = std::find(arrayOfOpenInetEngines.begin(), arrayOfOpenInetEngines.end(), engine);
        if (found == arrayOfOpenInetEngines.end()) return;
        auto holds = engineHolds_.find(engine.get());
        const int left = holds == engineHolds_.end() ? 0 : --holds->second;
        // A nested acquire on the same thread got the same engine: only the outermost
        // release gives it up, so the outer call never loses its engine under it.
        if (left <= 0 && found != arrayOfOpenInetEngines.begin()) {
            dropped = engine;
            arrayOfOpenInetEngines.erase(found);
            engineHolds_.erase(engine.get());
        } else {
            if (left <= 0 && holds != engineHolds_.end()) engineHolds_.erase(holds);
            engine->lock().unlock();
            return;
        }
    } catch (const std::exception& e) {
        VTLogException(kClassName, "inetEngineRelease:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "inetEngineRelease:", __LINE__);
    }
    if (!dropped) return;
    // Out of the pool, so no other thread can take it: disconnect without the pool lock,
    // still marked in use, then let it go.
    try {
        dropped->inetDisconnect();
    } catch (const std::exception& e) {
        VTLogException(kClassName, "inetEngineRelease:", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(kClassName, "inetEngineRelease:", __LINE__);
    }
    dropped->lock().unlock();
}

size_t VTInetCacheMgr::engineCount() const {
    std::lock_guard<std::recursive_mutex> poolGuard(arrayOfOpenInetEnginesLock);
    return arrayOfOpenInetEngines.size();
}

void VTInetCacheMgr::inetEngineInterruptAll() {
    std::lock_guard<std::recursive_mutex> poolGuard(arrayOfOpenInetEnginesLock);
    for (const std::shared_ptr<VTInet>& engine : arrayOfOpenInetEngines) {
        // A free engine has nothing to stop (and a cancel request left on it would cancel
        // its next operation).
        if (engine->lock().try_lock()) {
            engine->lock().unlock();
            continue;
        }
        engine->inetCancel();
    }
}

// ---- A server that does not answer ----

void VTInetCacheMgr::noteEngineCall(const VTInet& engine) {
    if (!engine.inetTimedOut() || notAnswering_.exchange(true)) return;
    VTLogMsgWarning("The server did not answer within %d s: the volume stops waiting for it and answers from its "
                    "cache until it answers again",
                    siteParams->iInetCmdTimeout);
    std::lock_guard<std::mutex> g(probeLock_);
    if (stopProbe_) return;
    if (probe_.joinable()) {
        probeWake_.notify_all();
        return;
    }
    probe_ = std::thread([this] { runProbe(); });
}

void VTInetCacheMgr::runProbe() {
    std::unique_lock<std::mutex> g(probeLock_);
    while (!stopProbe_) {
        if (!notAnswering_) {
            probeWake_.wait(g);
            continue;
        }
        probeWake_.wait_for(g, probeInterval_);
        if (stopProbe_) break;
        g.unlock();
        bool answered = false;
        {
            VTEngineLease engine(*this, true);
            if (engine) {
                VTFileSystemObjectPtr root;
                const uint64_t result = engine->inetGetProperties("/", &root);
                answered = result != VT_E_CANCELLED && !engine->inetTimedOut();
            }
        }
        std::function<void()> callback;
        g.lock();
        if (!answered || stopProbe_) continue;
        notAnswering_ = false;
        callback = answersAgain_;
        g.unlock();
        VTLogMsgInfo("The server answers again: the volume asks it again");
        if (callback) callback();
        g.lock();
    }
}

void VTInetCacheMgr::setAnswersAgainCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> g(probeLock_);
    answersAgain_ = std::move(callback);
}

void VTInetCacheMgr::setProbeInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> g(probeLock_);
    probeInterval_ = interval;
    probeWake_.notify_all();
}

void VTInetCacheMgr::stopProbing() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> g(probeLock_);
        stopProbe_ = true;
        thread = std::move(probe_);
        probeWake_.notify_all();
    }
    if (!thread.joinable()) return;
    // A probe waiting for the server ends at once.
    inetEngineInterruptAll();
    thread.join();
}
