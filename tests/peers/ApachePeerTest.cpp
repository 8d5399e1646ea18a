// The Apache peer itself: it starts on a machine without name service, and when it
// cannot start it says why.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/foundation/Process.h"
#include "support/ApachePeer.h"

using vttest::ApachePeer;

namespace {

// A site that Apache has to name itself makes it look its address up at start: where
// 127.0.0.1 is in no /etc/hosts (a minimal system) that waits for DNS answers, which a
// busy resolver may not give before the start limit. Every site the peer serves carries
// the name the tests reach it by.
TEST(ApachePeerTest, EverySiteIsNamedWithoutAskingTheNameService) {
    ApachePeer peer;
    platform::ProcessResult r = platform::runProcess("/usr/sbin/apache2", {"-t", "-D", "DUMP_VHOSTS", "-f", peer.configFile()});
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string said = r.out + r.err;
    EXPECT_EQ(said.find("AH00549"), std::string::npos) << said;  // "Failed to resolve server name"
    int sites = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        // "127.0.0.1:PORT   NAME (FILE:LINE)", one line per site
        if (line.rfind("127.0.0.1:", 0) != 0) continue;
        ++sites;
        std::istringstream fields(line);
        std::string address, name;
        fields >> address >> name;
        EXPECT_EQ(name, "127.0.0.1") << line;
    }
    EXPECT_EQ(sites, 4) << said;
}

TEST(ApachePeerTest, APeerThatCannotStartSaysWhy) {
    try {
        ApachePeer peer("NoSuchDirective on\n");
        FAIL() << "the peer started with a broken configuration";
    } catch (const std::runtime_error& e) {
        const std::string why = e.what();
        EXPECT_NE(why.find("Apache stopped at start (exit status 1)"), std::string::npos) << why;
        // Apache's own words, from its start and from its configuration test.
        EXPECT_NE(why.find("Invalid command 'NoSuchDirective'"), std::string::npos) << why;
        EXPECT_NE(why.find("apache2 -t:"), std::string::npos) << why;
    }
}

}  // namespace
