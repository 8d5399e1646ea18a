// The error record every reporting object carries, and the process's logging.
//
// One shared handler per process owns the log file; the six VTLogMsg... calls write
// through it. A line is the local time ("YYYY-MM-dd HH:mm:ss.SSS"), a blank and the
// text; it goes to the system log (echoed to standard error) and to the log file.
// Writing a line and switching the log file hold one lock, so lines of different
// threads never interleave and a switch never races a write.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/Format.h"
#include "platform/foundation/Notifications.h"
#include "VTResultCodes.h"

enum VTLogStatus : int {
    VTLogStatusFatal = 0,
    VTLogStatusError = 1,
    VTLogStatusWarning = 2,
    VTLogStatusSuccess = 3,
    VTLogStatusInfo = 4,
    VTLogStatusDebug = 5,
};

class VTLogEntry {
public:
    VTLogEntry();
    VTLogEntry(int status, std::string message);

    double m_ts32;        // seconds since 1970
    int m_bStatus;        // a VTLogStatus
    std::string m_strMsg;
};

using VTLogCallback = long (*)(void* context, const VTLogEntry& entry);

// The default callback: writes the line to the system log and the log file.
long pfnDefaultLoggingCallback(void* context, const VTLogEntry& entry);

class VTErrorHandler {
public:
    VTErrorHandler();
    virtual ~VTErrorHandler();
    VTErrorHandler(const VTErrorHandler&) = delete;
    VTErrorHandler& operator=(const VTErrorHandler&) = delete;

    // The shared handler of the process, made (thread-safely) with its default log file
    // on first use.
    static VTErrorHandler* GetErrorHandler();
    // Moves the shared handler to the log file named (".log" is appended), in folder
    // when given, else in the company's log folder. The new file is emptied and begins
    // with the device description.
    static void SetLogFileName(const std::string& name, const std::string& folder = "");

    // Logs one line through the callbacks; answers the installed callback's result.
    long VTLogMsg(int status, const std::string& text);
    // Installs a callback on this handler and, when this is not the shared handler, on
    // the shared handler as well.
    void VTLogSetCB(VTLogCallback callback, void* context);
    VTLogCallback GetCB() const { return m_pCB_.load(); }
    void* GetCBContext() const { return m_pContext_.load(); }

    // The localised text of the last result code, also stored as the last error text.
    std::string GetLastErrorMessage();
    // What a user reads of the last failure: the sentence of its result code (said more
    // closely when the network's error number tells what happened: no answer within the
    // time-out, no secure connection, a refused connection), then the server's or the
    // system's detail (the sub-error text) on a line of its own.
    std::string GetLastFailureText();

    // The file-system helper's observer of the file system's mount notifications: logs
    // the notification and posts its name again on the distributed notification centre
    // with the object "vantorafs" and the mount point it carries.
    void VTNotificationCallback(const platform::Notification& notification);

    // True when a line of this status passes the switch and level of this handler.
    bool loggingPasses(int status) const;

    // The error record and the logging switch, read and written atomically.
    uint64_t m_qlQLLastError() const { return m_qlQLLastError_.load(); }
    void setM_qlQLLastError(uint64_t v) { m_qlQLLastError_.store(v); }
    std::string m_strQLLastError() const;
    void setM_strQLLastError(const std::string& v);
    int m_iQLLastSubError() const { return m_iQLLastSubError_.load(); }
    void setM_iQLLastSubError(int v) { m_iQLLastSubError_.store(v); }
    std::string m_strQLLastSubErrorStr() const;
    void setM_strQLLastSubErrorStr(const std::string& v);
    std::string m_strQLDefErrMsg() const;
    void setM_strQLDefErrMsg(const std::string& v);
    bool m_bLoggingEnabled() const { return m_bLoggingEnabled_.load(); }
    void setM_bLoggingEnabled(bool v) { m_bLoggingEnabled_.store(v); }
    int m_iLoggingLevel() const { return m_iLoggingLevel_.load(); }
    void setM_iLoggingLevel(int v) { m_iLoggingLevel_.store(v); }
    int m_fd() const { return m_fd_.load(); }
    std::string strVTEHLogFileName() const;

    // Not used by the handler itself: the helper's engine pool holds an engine's lock
    // while the engine is lent out.
    std::recursive_mutex& lock() { return lock_; }

private:
    friend long pfnDefaultLoggingCallback(void*, const VTLogEntry&);
    struct Silent {};
    explicit VTErrorHandler(Silent) {}  // logging off, settings not read
    static VTErrorHandler* makeShared(bool openDefaultFile);
    void openLogFile(const std::string& path);
    void closeLogFile();

    std::atomic<uint64_t> m_qlQLLastError_{0};
    std::atomic<int> m_iQLLastSubError_{0};
    std::atomic<VTLogCallback> m_pCB_{nullptr};
    std::atomic<void*> m_pContext_{nullptr};
    std::atomic<bool> m_bLoggingEnabled_{false};
    std::atomic<int> m_iLoggingLevel_{0};
    std::atomic<int> m_fd_{-1};
    mutable std::mutex textLock_;  // guards the texts below
    std::string m_strQLLastError_;
    std::string m_strQLLastSubErrorStr_;
    std::string m_strQLDefErrMsg_;
    std::string strVTEHLogFileName_;
    std::recursive_mutex lock_;
};

// Masks credentials in a line before it is logged: authorization and cookie header
// values, bearer texts, tokens and passwords in addresses, forms and JSON, and the
// value of the helper's "-epass" argument.
std::string VTLogMaskSecrets(std::string_view line);

// While one lives, every line that this thread logs (fatal ones aside) is written at the
// debug level: a background task that repeats a failing request says the failure once,
// not once per try.
class VTLogQuietScope {
public:
    VTLogQuietScope();
    ~VTLogQuietScope();
    VTLogQuietScope(const VTLogQuietScope&) = delete;
    VTLogQuietScope& operator=(const VTLogQuietScope&) = delete;

private:
    bool wasQuiet_;
};

namespace vtlog_detail {
long write(int status, std::string_view fmt, std::initializer_list<platform::FormatArg> args);
}

// The six logging calls. The switch (and the level for info and debug) is tested
// first; nothing is formatted when the line does not pass. Each answers 0.
#define VT_DEFINE_LOG_CALL(NAME, STATUS)                                                    \
    template <typename... Args>                                                             \
    long NAME(std::string_view fmt, const Args&... args) {                                  \
        if (!VTErrorHandler::GetErrorHandler()->loggingPasses(STATUS)) return 0;            \
        return vtlog_detail::write(STATUS, fmt, {platform::FormatArg(args)...});            \
    }
VT_DEFINE_LOG_CALL(VTLogMsgFatal, VTLogStatusFatal)
VT_DEFINE_LOG_CALL(VTLogMsgError, VTLogStatusError)
VT_DEFINE_LOG_CALL(VTLogMsgWarning, VTLogStatusWarning)
VT_DEFINE_LOG_CALL(VTLogMsgSuccess, VTLogStatusSuccess)
VT_DEFINE_LOG_CALL(VTLogMsgInfo, VTLogStatusInfo)
VT_DEFINE_LOG_CALL(VTLogMsgDebug, VTLogStatusDebug)
#undef VT_DEFINE_LOG_CALL

// Logs an exception caught at the boundary of a method at the fatal level, as
// "<class:method:line> Exception: caught name reason".
void VTLogException(const char* className, const char* method, int line, const std::exception& e);
void VTLogUnknownException(const char* className, const char* method, int line);
