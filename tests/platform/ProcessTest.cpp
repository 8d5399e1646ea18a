/*
 * Starts real system programs through platform::runProcess and checks the output, exit status and
 * signal it reports.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "platform/foundation/Process.h"

namespace {

TEST(Process, ReadsBothLargeStreamsWithoutDeadlock) {
    // Each stream carries far more than a pipe buffer holds, interleaved.
    platform::ProcessResult r = platform::runProcess(
        "/bin/sh", {"-c", "i=0; while [ $i -lt 2000 ]; do "
                          "echo oooooooooooooooooooooooooooooooooooooooooooooooooo; "
                          "echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee >&2; "
                          "i=$((i+1)); done; exit 3"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 3);
    // Each line is 50 letters and a newline, so 2000 rounds give 102000 bytes per stream.
    EXPECT_EQ(r.out.size(), 2000u * 51);
    EXPECT_EQ(r.err.size(), 2000u * 51);
}

TEST(Process, FeedsStandardInput) {
    // More than a Linux pipe holds by default, so the output of cat must be read while its input
    // is still being written, or both sides would block.
    std::string input(300000, 'x');
    platform::ProcessResult r = platform::runProcess("/bin/cat", {}, input);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, input);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    platform::ProcessResult r = platform::runProcess("/bin/echo", {"a;b", "$HOME", "`id`"});
    EXPECT_EQ(r.out, "a;b $HOME `id`\n");
}

TEST(Process, ReportsAProgramThatCannotStartAndASignal) {
    EXPECT_FALSE(platform::runProcess("/nonexistent/program", {}).started);
    // The shell signals itself through $$, so it counts as started although it does not exit
    // normally.
    platform::ProcessResult r = platform::runProcess("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.termSignal, SIGTERM);
}

}  // namespace
