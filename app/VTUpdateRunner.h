// Runs one update check at a time on a worker thread and hands its result to a function
// on the interface thread. Destroying the runner stops a check in progress and waits for
// its worker; a result that arrives after that is dropped.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <thread>

#include "VTUpdateCheck.h"

class VTUpdateRunner : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(const VTUpdateCheck::Result&)>;
    explicit VTUpdateRunner(Done done, QObject* parent = nullptr);
    ~VTUpdateRunner() override;

    // Starts a check; false while one is running.
    bool start();
    bool isRunning() const { return worker_.joinable(); }

private:
    Done done_;
    std::unique_ptr<VTUpdateCheck> check_;
    std::thread worker_;
};
