// Collects lines from any thread (log lines, status texts of a running test) and hands
// them, in the order they came, to a function on the interface thread.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class VTLineSink : public QObject {
    Q_OBJECT

public:
    // The function runs on the thread this object lives on. The sink has to outlive
    // every thread that appends to it.
    explicit VTLineSink(std::function<void(const std::string& line)> show, QObject* parent = nullptr);

    // Thread-safe; never waits for the interface thread.
    void appendLine(std::string line);

private:
    void flush();

    std::function<void(const std::string&)> show_;
    std::mutex lock_;  // guards pending_ and scheduled_
    std::deque<std::string> pending_;
    bool scheduled_ = false;
};
