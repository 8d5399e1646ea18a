// Replacing an item by moving the one in the way aside, on a journal of moves in memory.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "VTCore/VTInetMoveAside.h"

namespace {

// Runs a table of failure plans through VTInetMoveAside, whose steps are lambdas that write
// journal entries instead of touching files. Each case names the entries that throw, the answer of
// the removal rule, the expected journal and the text of the exception that should leave run(), so
// order, rollback and outcome are checked together. A second test sets the steps one by one and
// leaves the removal rule out.
struct Case {
    const char* name;
    std::set<std::string> failing;  // journal entries that throw
    bool keepOnRemovalFailure;      // what removalFailed answers
    std::vector<std::string> journal;
    std::string thrown;  // empty: the replacement succeeds
};

TEST(VTInetMoveAsideTest, StepsAndWhatEachFailureLeaves) {
    const Case cases[] = {
        {"all steps succeed", {}, true, {"move /b>/b~", "move /a>/b", "remove /b~"}, ""},
        {"moving aside fails", {"move /b>/b~"}, true, {"move /b>/b~"}, "move /b>/b~"},
        {"the rename fails: the aside item goes back",
         {"move /a>/b"},
         true,
         {"move /b>/b~", "move /a>/b", "move /b~>/b"},
         "move /a>/b"},
        {"the way back fails too: logged, the rename's failure stands",
         {"move /a>/b", "move /b~>/b"},
         true,
         {"move /b>/b~", "move /a>/b", "move /b~>/b", "back failed: move /b~>/b"},
         "move /a>/b"},
        {"the removal fails: noted, the replacement stands",
         {"remove /b~"},
         true,
         {"move /b>/b~", "move /a>/b", "remove /b~", "removal failed: remove /b~"},
         ""},
        {"the removal fails and undoes the replacement",
         {"remove /b~"},
         false,
         {"move /b>/b~", "move /a>/b", "remove /b~", "removal failed: remove /b~", "move /b>/a", "move /b~>/b"},
         "remove /b~"},
        {"undoing fails: logged, the removal's failure stands",
         {"remove /b~", "move /b>/a"},
         false,
         {"move /b>/b~", "move /a>/b", "remove /b~", "removal failed: remove /b~", "move /b>/a",
          "back failed: move /b>/a"},
         "remove /b~"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal;
        auto note = [&](const std::string& entry) {
            journal.push_back(entry);
            // The entry is written before it throws, so a failed step still shows in the journal,
            // and the exception carries the entry as its text. When "move /a>/b" and "move /b~>/b"
            // both fail, that text tells which of the two left run().
            if (c.failing.count(entry)) throw std::runtime_error(entry);
        };
        VTInetMoveAside steps = VTInetMoveAside::byPath(
            "/a", "/b", "/b~", [&](const std::string& from, const std::string& to) { note("move " + from + ">" + to); },
            [&](const std::string& path) { note("remove " + path); });
        steps.moveBackFailed = [&](const std::exception& e) {
            journal.push_back(std::string("back failed: ") + e.what());
        };
        // The answer steers what follows a failed removal: true lets run() return with the new
        // item in place, false moves /b back to /a, then /b~ back to /b, and lets the removal's
        // exception out.
        steps.removalFailed = [&](const std::exception& e) {
            journal.push_back(std::string("removal failed: ") + e.what());
            return c.keepOnRemovalFailure;
        };
        std::string thrown;
        try {
            steps.run();
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        EXPECT_EQ(c.journal, journal);
        EXPECT_EQ(c.thrown, thrown);
    }
}

TEST(VTInetMoveAsideTest, WithoutARemovalRuleAFailedRemovalKeepsTheReplacement) {
    VTInetMoveAside steps;
    int renamed = 0;
    steps.moveAside = [] {};
    steps.rename = [&] { ++renamed; };
    steps.moveBack = [] { FAIL() << "nothing goes back"; };
    // removalFailed stays unset here, so this exception meets no rule and must end inside run().
    steps.removeAside = [] { throw std::runtime_error("busy"); };
    EXPECT_NO_THROW(steps.run());
    EXPECT_EQ(1, renamed);
}

}  // namespace
