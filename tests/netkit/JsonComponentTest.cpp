// The JSON component: element paths, value texts, and replies that are not JSON.
#include <gtest/gtest.h>

#include "netkit/NetkitTestSupport.h"
#include "platform/netkit/JsonComponent.h"

using namespace platform::netkit;
using vttest::errorCodeOf;
using vttest::LoopbackServer;

namespace {

LoopbackServer::Answer reply(const std::string& status, const std::string& type, const std::string& body) {
    LoopbackServer::Answer a;
    a.text = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    return a;
}

TEST(JsonComponentTest, ElementsByPath) {
    JsonComponent k;
    ASSERT_TRUE(k.parse(R"({"items":[{"id":"a1","name":"caf\\u00e9 \u00e9"},
        {"id":"b2","size":18446744073709551615,"big":5368709120,"flag":true,"gone":null,
         "quoted":"\"\"abc\"\"","inner":"a\"b","empty":"","obj":{"k":1}}],
        "total":2})"));
    struct Case {
        const char* path;
        const char* expected;  // null: missing
    } cases[] = {
        {"/json/items/[1]/id", "a1"},
        // The text "\u00e9" in a name stays six characters; only the parser decodes.
        {"/json/items/[1]/name", "caf\\u00e9 \xc3\xa9"},
        {"/json/items/[2]/size", "18446744073709551615"},
        {"/json/items/[2]/big", "5368709120"},
        {"/json/items/[2]/flag", "true"},
        {"/json/items/[2]/gone", nullptr},
        {"/json/items/[2]/quoted", "\"\"abc\"\""},
        {"/json/items/[2]/inner", "a\"b"},
        {"/json/items/[2]/empty", ""},
        {"/json/items/[2]/obj", "{\"k\":1}"},
        {"/json/items/[2]/missing", nullptr},
        {"/json/items/[3]/id", nullptr},
        {"/json/items/[0]/id", nullptr},
        {"/json/items/[x]/id", nullptr},
        {"/json/total", "2"},
        {"/json/total/[1]", nullptr},
        {"/other/total", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto text = k.findElementText(c.path);
        if (c.expected) {
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(c.expected, *text);
            EXPECT_EQ(c.expected, k.elementText(c.path));
        } else {
            EXPECT_FALSE(text.has_value()) << *text;
            EXPECT_EQ(kErrBadReply, errorCodeOf([&] { k.elementText(c.path); }));
        }
    }
    EXPECT_EQ(2u, k.elementCount("/json/items").value_or(0));
    EXPECT_FALSE(k.elementCount("/json/total").has_value());
}

TEST(JsonComponentTest, RepliesThatAreNotJson) {
    std::string status = "200 OK", type = "application/json", body;
    LoopbackServer server([&](const std::string&) { return reply(status, type, body); });
    JsonComponent k;

    // A proxy's page in place of the listing is a failure, not an empty document.
    status = "200 OK", type = "text/html", body = "<html>Sign in to the network</html>";
    EXPECT_EQ(kErrBadReply, errorCodeOf([&] { k.jsonRequest("GET", server.url("/list")); }));
    EXPECT_FALSE(k.hasDocument());
    // A reply cut short is no document either.
    status = "200 OK", type = "application/json", body = R"({"entries":[{"id":"1"})";
    EXPECT_EQ(kErrBadReply, errorCodeOf([&] { k.jsonRequest("GET", server.url("/list")); }));
    EXPECT_FALSE(k.hasDocument());
    // A failure keeps its JSON error body readable.
    status = "404 Not Found", body = R"({"error":{"code":"itemNotFound"}})";
    EXPECT_EQ(kErrHttpStatus, errorCodeOf([&] { k.jsonRequest("GET", server.url("/item")); }));
    EXPECT_EQ("itemNotFound", k.findElementText("/json/error/code").value_or(""));
    // No body at all is no failure.
    status = "204 No Content", body = "";
    EXPECT_EQ(0, errorCodeOf([&] { k.jsonRequest("DELETE", server.url("/item")); }));
    EXPECT_FALSE(k.hasDocument());
}

}  // namespace
