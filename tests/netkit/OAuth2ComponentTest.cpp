// The OAuth 2.0 component: refreshing with stored tokens, and what each token reply leaves.
#include <gtest/gtest.h>

#include <map>

#include "netkit/NetkitTestSupport.h"
#include "platform/netkit/OAuth2Component.h"

using namespace platform::netkit;
using vttest::errorCodeOf;
using vttest::LoopbackServer;

namespace {

// The status is code and phrase together, such as "200 OK". Content-Length is computed from the
// body, so the client knows where the reply ends without waiting for the connection to close.
LoopbackServer::Answer reply(const std::string& status, const std::string& body) {
    LoopbackServer::Answer a;
    a.text = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    return a;
}

// The fields of a form body, decoded as a server decodes them ("+" is a blank).
std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    // With "a=1&b=2", seven characters long, pos goes 0, 4, 8 and the loop ends. An empty body or
    // a trailing "&" gives one empty pair, which has no "=" and is skipped.
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(pos, end - pos);
        // The plus signs must become blanks before the percent decoding. In the other order an
        // escaped "%2B" would first turn into "+" and then wrongly into a blank.
        for (char& c : pair) c = c == '+' ? ' ' : c;
        // Only the first "=" splits the pair, and both halves are decoded after the split, so an
        // escaped "&" or "=" inside a value cannot break it apart. A repeated name keeps its last
        // value.
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            fields[vttest::decodePath(pair.substr(0, eq))] = vttest::decodePath(pair.substr(eq + 1));
        pos = end + 1;
    }
    return fields;
}

// The request must hold the blank line that ends its headers; the 4 steps over its two line
// breaks.
std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(OAuth2ComponentTest, RefreshKeepsOrRotatesTheRefreshToken) {
    struct Case {
        const char* name;
        const char* replyBody;
        // What refreshToken() must return afterwards. An absent and an empty refresh_token in the
        // reply both count as "keep the stored one".
        const char* refreshAfter;
    } cases[] = {
        {"rotated", R"({"access_token":"A2","refresh_token":"R2","expires_in":3600,"token_type":"bearer"})", "R2"},
        // Google's refresh replies carry no refresh token: the stored one stays valid.
        {"left out", R"({"access_token":"A2","expires_in":3599,"token_type":"Bearer"})", "R+1/x=&y"},
        {"empty", R"({"access_token":"A2","refresh_token":""})", "R+1/x=&y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const std::string&) { return reply("200 OK", c.replyBody); });
        OAuth2Component k;
        // These values hold blanks, "+", "&", "=" and "/", which change their meaning in a form
        // body unless the component escapes them.
        k.setClientId("client id+1");
        k.setClientSecret("s&cret=");
        k.setServerTokenURL(server.url("/oauth2/token"));
        k.setRefreshToken("R+1/x=&y");
        EXPECT_EQ("Bearer A2", k.getAuthorization());
        EXPECT_EQ("A2", k.accessToken());
        EXPECT_EQ(c.refreshAfter, k.refreshToken());

        // This has to stop the test on failure, because the next line reads the first element.
        ASSERT_EQ(1u, server.requests().size());
        const std::string request = server.requests()[0];
        EXPECT_EQ(0u, request.rfind("POST /oauth2/token HTTP/1.1\r\n", 0));
        EXPECT_NE(std::string::npos, request.find("Content-Type: application/x-www-form-urlencoded\r\n"));
        auto fields = formFields(bodyOf(request));
        EXPECT_EQ("refresh_token", fields["grant_type"]);
        EXPECT_EQ("R+1/x=&y", fields["refresh_token"]) << "every value arrives as it was";
        EXPECT_EQ("client id+1", fields["client_id"]);
        EXPECT_EQ("s&cret=", fields["client_secret"]);
        // Reading with [] adds a missing name as an empty value, so the comparisons above prove
        // that the four fields are there and this count proves that no others were sent.
        EXPECT_EQ(4u, fields.size());
    }
}

TEST(OAuth2ComponentTest, FailedRefreshesLeaveTheTokens) {
    struct Case {
        const char* name;
        const char* status;
        const char* body;
        // Only "invalid_grant" maps to kErrGrantRefused, which tells a caller that the refresh
        // token itself is dead. Other error statuses give kErrHttpStatus, and a 200 without a
        // usable access token gives kErrBadReply.
        int expectedError;
    } cases[] = {
        {"dead refresh token", "400 Bad Request", R"({"error":"invalid_grant","error_description":"expired"})",
         kErrGrantRefused},
        {"other refusal", "400 Bad Request", R"({"error":"invalid_client"})", kErrHttpStatus},
        {"server error", "503 Service Unavailable", "<html>busy</html>", kErrHttpStatus},
        {"no access token", "200 OK", R"({"refresh_token":"R9"})", kErrBadReply},
        {"not JSON", "200 OK", "<html>portal</html>", kErrBadReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const std::string&) { return reply(c.status, c.body); });
        OAuth2Component k;
        k.setServerTokenURL(server.url("/token"));
        k.setRefreshToken("R1");
        EXPECT_EQ(c.expectedError, errorCodeOf([&] { k.getAuthorization(); }));
        // The "no access token" reply offers "R9", yet "R1" must stay: a reply is taken over as a
        // whole or not at all.
        EXPECT_EQ("R1", k.refreshToken());
        EXPECT_EQ("", k.accessToken());
    }
}

TEST(OAuth2ComponentTest, HeldTokensAndNoTokens) {
    LoopbackServer server([](const std::string&) { return reply("200 OK", R"({"access_token":"new"})"); });
    OAuth2Component k;
    k.setServerTokenURL(server.url("/token"));
    k.setAccessToken("A1");
    k.setRefreshToken("R1");
    // A held access token is used as it is, although a refresh token and a working server are at
    // hand. The empty request list at the end of the test confirms it.
    EXPECT_EQ("Bearer A1", k.getAuthorization());

    // Without tokens this process may not start a sign-in in the browser.
    OAuth2Component none;
    none.setServerTokenURL(server.url("/token"));
    // The permission is a static setting shared by the whole process. If another test left it on,
    // the call below could start a real sign-in, so the test stops here instead.
    ASSERT_FALSE(OAuth2Component::interactiveSignInAllowed());
    EXPECT_EQ(kErrNoToken, errorCodeOf([&] { none.getAuthorization(); }));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
