// One application per user: the first start takes the bundle identifier as a name on
// the session bus and serves OpenFiles and Reopen there; a later start hands its files
// (or a reopen) to it and ends.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

class VTSingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quillantech.vantora.Application")

public:
    static const char* const kServiceName;
    static const char* const kObjectPath;

    // The handlers run on the interface thread, in the order the calls arrive.
    VTSingleInstance(std::function<void(const QStringList&)> openFiles, std::function<void()> reopen,
                     QObject* parent = nullptr);
    ~VTSingleInstance() override;

    // Takes the name and serves the calls; false when another process holds the name
    // (or there is no session bus, reported as true when nothing could be asked).
    bool registerInstance();

    // Hands the files to the process holding the name, or asks it to show its window when
    // there are none. True when the call was answered.
    static bool forwardToRunning(const QStringList& files);

public slots:
    Q_SCRIPTABLE void OpenFiles(const QStringList& paths);
    Q_SCRIPTABLE void Reopen();

private:
    std::function<void(const QStringList&)> openFiles_;
    std::function<void()> reopen_;
    bool registered_ = false;
};
