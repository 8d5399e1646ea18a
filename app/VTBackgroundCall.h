// Runs a blocking call (a connection test, a listing, a sign-in) on a worker thread while
// the interface thread keeps handling events in a local event loop, so the windows stay
// live and the work may ask the interface thread for anything (an alert, a password)
// without a deadlock.
#pragma once

#include <QObject>
#include <functional>

class VTBackgroundCall : public QObject {
    Q_OBJECT

public:
    explicit VTBackgroundCall(QObject* parent = nullptr);

    // Runs the work on a worker and returns when it has ended. Called again while a run
    // of this object is still going (from an event handled meanwhile), it runs nothing
    // and answers false. An exception that leaves the work is logged.
    bool run(const std::function<void()>& work);

    bool isRunning() const { return running_; }

private:
    bool running_ = false;
};
