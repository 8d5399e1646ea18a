/*
 * Appending threads queue lines under a lock, and the first of a batch posts one flush to the
 * sink's thread, which takes the whole batch.
 */
#include "VTLineSink.h"

VTLineSink::VTLineSink(std::function<void(const std::string&)> show, QObject* parent)
    : QObject(parent), show_(std::move(show)) {}

void VTLineSink::appendLine(std::string line) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        pending_.push_back(std::move(line));
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule) QMetaObject::invokeMethod(this, &VTLineSink::flush, Qt::QueuedConnection);
}

void VTLineSink::flush() {
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> g(lock_);
        lines.swap(pending_);
        scheduled_ = false;
    }
    // Shown without the lock, so appending threads do not wait for the widget.
    for (const std::string& line : lines)
        if (show_) show_(line);
}
