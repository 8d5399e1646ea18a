// Small building blocks shared by both programs.
#pragma once

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/Alerts.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"

// Percent-encodes a text as UTF-8: letters, digits, the marks - _ . ! ~ * ' ( ) and the
// separators ; / : @ & = + $ , stay; every other byte becomes "%XX". "?" and "#" are
// always encoded, so a file name never turns into a query or a fragment.
std::string VTUTIL_URLEncode(const std::string& text);
// The same, after converting the text to canonical composition (NFC) when asked.
std::string VTUTIL_PrecomposeURLEncode(const std::string& text, bool precompose);

// The text without any of the given characters at both ends.
std::string VTUTIL_Trim(const std::string& text, const std::string& characters);

// The localised text of a key: the running language's "Localizable" table, then the
// English one, then the key itself.
std::string VTUTIL_LoadString(const std::string& key);

// Creates a folder with every missing folder above it (created 0700). 0 when the
// folder exists afterwards, 1090 otherwise.
unsigned VTUTIL_CreatePath(const std::string& path);

// The last component of a path, trailing "/" ignored ("/a/b/" gives "b"); "/" stays "/".
std::string VTUTIL_LastPathComponent(const std::string& path);

std::string VTUTIL_AddSlash(const std::string& path);
std::string VTUTIL_DelSlash(const std::string& path);
std::string VTUTIL_StrArrayToString(const std::vector<std::string>& list);

std::string VTUTIL_ProductNameLong();

// The process's own home folder: $HOME, else the password entry's.
std::string VTUTIL_HomeFolder();

// A modal message titled with the product's long name; blocks until dismissed.
template <typename... Args>
void VTUTIL_DisplayMessage(const char* fmt, const Args&... args) {
    platform::alertPresenter()->showMessage(VTUTIL_ProductNameLong(),
                                            fmt ? platform::format(fmt, args...) : std::string());
}

// A modal Yes/No question titled with the product's long name: true for Yes. A null
// format asks nothing and answers true.
template <typename... Args>
bool VTUTIL_Question(const char* fmt, const Args&... args) {
    if (!fmt) return true;
    return platform::alertPresenter()->askQuestion(VTUTIL_ProductNameLong(),
                                                   platform::format(fmt, args...),
                                                   VTUTIL_LoadString("Yes"), VTUTIL_LoadString("No"));
}

// Locks a caller's recursive lock when made; unlocks it once, on unlock() or when
// destroyed, whichever comes first.
class VTLockWrapper {
public:
    explicit VTLockWrapper(std::recursive_mutex& lock) : lock_(&lock) { lock_->lock(); }
    ~VTLockWrapper() { unlock(); }
    VTLockWrapper(const VTLockWrapper&) = delete;
    VTLockWrapper& operator=(const VTLockWrapper&) = delete;
    VTLockWrapper(VTLockWrapper&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }

    void unlock() {
        if (lock_) {
            lock_->unlock();
            lock_ = nullptr;
        }
    }
    bool holdsLock() const { return lock_ != nullptr; }

private:
    std::recursive_mutex* lock_;
};

// A label and a start time.
class VTTimer {
public:
    VTTimer() : VTTimer(std::string()) {}
    explicit VTTimer(std::string label) : m_str(std::move(label)), m_dt(std::chrono::system_clock::now()) {}
    void timerStart() { m_dt = std::chrono::system_clock::now(); }
    void timerStop() {}

    std::string m_str;
    platform::Date m_dt;
};

// An error in the POSIX domain with the given errno value.
inline std::error_code errorWithPOSIXCode(int code) { return std::error_code(code, std::generic_category()); }
