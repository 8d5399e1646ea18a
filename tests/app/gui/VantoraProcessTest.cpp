/*
 * Starts the real application as a child process and checks its exit status, its error text and
 * its effect on other processes. The tests of switches, of a missing display and of a second start
 * go through runVantora, which gives the child a private home and keeps this process's event loop
 * running while it waits. The mount test drives the application through /bin/sh instead and finds
 * the helper left behind in /proc. Profiles and defaults that a child needs are stored before it
 * starts.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QtTest/QtTest>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "VTSingleInstance.h"
#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "support/HelperProcess.h"
#include "support/TestHome.h"

namespace {

// The status stays -1 when the process crashed, so an abort cannot be taken for an exit code such
// as 1.
struct Outcome {
    int status = -1;
    QString err;
};

// Runs Vantora with the arguments in a home of the test's, keeping the event loop going
// so that this process can answer calls from it.
Outcome runVantora(const vttest::TestHome& home, const QStringList& args, bool display) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.insert("XDG_DATA_HOME", QString::fromStdString(home.file("data")));
    env.insert("XDG_STATE_HOME", QString::fromStdString(home.file("state")));
    env.remove("SUDO_USER");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // The child inherits this process's environment, where the test program's main has set
    // QT_QPA_PLATFORM to offscreen. A run without a display therefore has to remove the variable,
    // or Qt would start on the offscreen platform all the same.
    if (display)
        env.insert("QT_QPA_PLATFORM", "offscreen");
    else
        env.remove("QT_QPA_PLATFORM");
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QString::fromStdString(home.path()));
    bool finished = false;
    // Connected before the start, so that the end of a short-lived child is not missed.
    QObject::connect(&process, &QProcess::finished, [&] { finished = true; });
    process.start(VT_APP_PATH, args);
    EXPECT_TRUE(process.waitForStarted(30000));
    // This wait runs the event loop, which delivers finished and lets a VTSingleInstance in this
    // process answer the child. A blocking wait would leave the child's call unanswered.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    Outcome run;
    if (process.exitStatus() == QProcess::NormalExit) run.status = process.exitCode();
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

TEST(Vantora, SwitchesRunWithoutADisplay) {
    vttest::TestHome home;
    VTSystemParams::SetUserDefaultsValue("VolumesFolder", platform::Value(home.file("vols")));
    std::filesystem::create_directories(home.file("vols"));
    VTSiteParams site;
    site.strSiteName = "known";
    site.strSiteServerType = "99";
    ASSERT_EQ(site.saveParams(), 0u);

    // Switches are matched whatever their case, and the answer names the lower-case form:
    // "--Unmount" without a site gives "--unmount needs a site name".
    struct Case {
        QStringList args;
        int status;
        const char* says;
    } cases[] = {
        {{"--MOUNT", "nosuch"}, 1, "No site profile named nosuch"},
        {{"--cfg"}, 1, "--cfg needs a folder"},
        {{"--unmount", "nosuch"}, 1, "No site profile named nosuch"},
        {{"--Unmount"}, 1, "--unmount needs a site name"},
        {{"--cfg", QString::fromStdString(home.file("empty"))}, 0, ""},
    };
    for (const Case& c : cases) {
        Outcome run = runVantora(home, c.args, false);
        EXPECT_EQ(run.status, c.status) << c.args.join(' ').toStdString() << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
    }

    Outcome run = runVantora(home, {"--unmount", "known"}, false);
    std::shared_ptr<VTSiteParams> known = VTSiteParams::initFromFile("known");
    ASSERT_NE(known, nullptr);
    // The expected status comes from unmounting the same site in this process, so the test does
    // not fix the result itself, only how it maps: 0 gives status 0, and any other result gives 1.
    EXPECT_EQ(run.status, known->DoUnmount(true) == 0 ? 0 : 1) << run.err.toStdString();
}

// Without a display (and without a switch) the window does not start: the process
// says why and ends with status 1, not Qt's abort. The joined form of a switch is no
// switch, and the text says how to write it.
TEST(Vantora, WithoutADisplayTheWindowEndsWithAMessage) {
    vttest::TestHome home;
    for (const QStringList& args : {QStringList{}, QStringList{"--mount=Team DAV"}}) {
        Outcome run = runVantora(home, args, false);
        EXPECT_EQ(run.status, 1) << args.join(' ').toStdString() << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("needs a graphical display")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("--mount SITE")) << run.err.toStdString();
        if (!args.isEmpty()) {
            // The site name has a space, so the suggested command puts it in quotes: "--mount=Team
            // DAV" is answered with --mount "Team DAV".
            EXPECT_TRUE(run.err.contains("--mount \"Team DAV\"")) << run.err.toStdString();
        }
    }
}

TEST(Vantora, ASecondStartHandsItsFilesToTheFirst) {
    vttest::TestHome home;
    QList<QStringList> opened;
    int reopened = 0;
    VTSingleInstance first([&](const QStringList& paths) { opened << paths; }, [&] { ++reopened; });
    ASSERT_TRUE(first.registerInstance());

    // The first name is relative. The child runs with the home as its working folder, so
    // "one.vtsp" has to arrive as the full path in the home, since the receiving process may have
    // another working folder.
    Outcome run = runVantora(home, {"one.vtsp", QString::fromStdString(home.file("two words.vtsp"))}, true);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QStringList({QString::fromStdString(home.file("one.vtsp")),
                                      QString::fromStdString(home.file("two words.vtsp"))}));
    EXPECT_EQ(reopened, 0);

    // A start without files calls the reopen callback instead and adds no list to opened.
    run = runVantora(home, {}, true);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(opened.size(), 1);
}

}  // namespace

namespace {

// The running vantorafs processes started for the site under the home, by their
// command line and environment.
std::vector<pid_t> helpersOf(const std::string& site, const std::string& home) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process folders have names made of digits alone; other entries of /proc are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline"), environ(entry.path() / "environ");
        std::vector<std::string> args, env;
        // Arguments and variables are separated by NUL bytes, so a value with spaces or line
        // breaks stays in one piece.
        for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
        for (std::string e; std::getline(environ, e, '\0');) env.push_back(e);
        // A process that has ended or cannot be read yields no arguments, and the size test drops
        // it before args[0] and args[1] are used.
        if (args.size() < 2 || std::filesystem::path(args[0]).filename() != "vantorafs" || args[1] != site) continue;
        // The whole variable is compared, so a helper for a site of the same name under another
        // home is not counted.
        if (std::find(env.begin(), env.end(), "HOME=" + home) != env.end()) found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

// "--mount" from a shell's command substitution returns at once: the helper it starts
// holds none of the caller's output, and runs in a session of its own. "--unmount" from
// a shell unmounts it.
TEST(Vantora, MountFromAShellReturnsWhileTheHelperServesTheVolume) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    vttest::TestHome home;
    platform::Value settings;
    settings["VolumesFolder"] = home.file("vols");
    ASSERT_TRUE(vttest::writeDefaults(home, settings));
    std::filesystem::create_directories(home.file("remote"));
    VTSiteParams site;
    site.strSiteName = "Local";
    site.strSiteServerType = "99";
    site.strSiteGUID = VTSiteParams::CreateGUID();
    site.setStrSiteRemoteDir(home.file("remote"));
    ASSERT_EQ(site.saveParams(), 0u);

    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.insert("XDG_DATA_HOME", QString::fromStdString(home.file("data")));
    env.insert("XDG_STATE_HOME", QString::fromStdString(home.file("state")));
    env.remove("SUDO_USER");
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    shell.setProcessEnvironment(env);
    bool finished = false;
    QObject::connect(&shell, &QProcess::finished, [&] { finished = true; });
    // The application's path is passed as $0, so the shell does not split or interpret it. The
    // command substitution ends only when every holder of its output pipe has closed it: a helper
    // that kept the pipe would hold the shell here until the wait below runs out. The assignment
    // passes on the application's status, which echo then prints.
    shell.start("/bin/sh", {"-c", "out=$(\"$0\" --mount Local); echo \"status $?\"", VT_APP_PATH});
    ASSERT_TRUE(shell.waitForStarted(30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    EXPECT_EQ(QString::fromLocal8Bit(shell.readAllStandardOutput()).trimmed(), "status 0");

    std::shared_ptr<VTSiteParams> local = VTSiteParams::initFromFile("Local");
    ASSERT_NE(local, nullptr);
    const std::string mountPoint = local->GetMountVolumeName();
    EXPECT_TRUE(vttest::eventually([&] { return vttest::isMounted(mountPoint); }, std::chrono::seconds(30)));
    const std::vector<pid_t> helpers = helpersOf("Local", home.path());
    ASSERT_EQ(helpers.size(), 1u);
    // The application ran in this process's session; the helper leads one of its own.
    EXPECT_EQ(::getsid(helpers[0]), helpers[0]);
    EXPECT_NE(::getsid(helpers[0]), ::getsid(0));

    // The same QProcess and its connection serve the second command, so the flag has to be cleared
    // or the next wait would end at once.
    finished = false;
    shell.start("/bin/sh", {"-c", "\"$0\" --unmount Local; echo \"status $?\"", VT_APP_PATH});
    ASSERT_TRUE(shell.waitForStarted(30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    EXPECT_EQ(QString::fromLocal8Bit(shell.readAllStandardOutput()).trimmed(), "status 0");
    EXPECT_FALSE(vttest::isMounted(mountPoint));
    // The helper may still be shutting down after the volume is gone, so its end is polled for.
    EXPECT_TRUE(vttest::eventually([&] { return helpersOf("Local", home.path()).empty(); }, std::chrono::seconds(30)));
    // Clears up after a failed unmount, so that the volume does not stay mounted inside the test's
    // temporary home.
    if (vttest::isMounted(mountPoint)) local->DoUnmount(true);
    if (!finished) shell.kill();
}

}  // namespace
