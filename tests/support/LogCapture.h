// Captures the log lines of one test: while it lives, logging is on at the given level
// and every line goes to this object; at the end logging is off and the callback gone.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "VTErrorHandler.h"

namespace vttest {

class LogCapture {
public:
    explicit LogCapture(int level = 2) {
        VTErrorHandler* h = VTErrorHandler::GetErrorHandler();
        h->setM_bLoggingEnabled(true);
        h->setM_iLoggingLevel(level);
        h->VTLogSetCB(&LogCapture::capture, this);
    }
    ~LogCapture() {
        VTErrorHandler* h = VTErrorHandler::GetErrorHandler();
        h->VTLogSetCB(nullptr, nullptr);
        h->setM_bLoggingEnabled(false);
        h->setM_iLoggingLevel(0);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines captured so far.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // How many lines contain the text.
    int count(const std::string& text) {
        int n = 0;
        for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Whether any line contains the text.
    bool contains(const std::string& text) { return count(text) > 0; }
    // All lines, each ended by a newline.
    std::string all() {
        std::string out;
        for (const std::string& line : lines()) out += line + "\n";
        return out;
    }

private:
    static long capture(void* context, const VTLogEntry& entry) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> g(self->lock_);
        self->lines_.push_back(entry.m_strMsg);
        return 0;
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace vttest
