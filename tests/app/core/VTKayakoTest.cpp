// The help-desk client against the fake help desk, which checks every request's
// signature and encoding and opens the archives with the 7-Zip program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VTKayako.h"
#include "VTResultCodes.h"
#include "platform/crypto/Crypto.h"
#include "platform/netkit/NetkitError.h"
#include "support/HelpDeskFake.h"
#include "support/LogCapture.h"
#include "support/TestHome.h"

namespace {

using vttest::HelpDeskFake;
using Json = nlohmann::json;

VTKayako::Settings settingsFor(const HelpDeskFake& fake) {
    return {fake.apiUrl(), HelpDeskFake::kApiKey, HelpDeskFake::kSecretKey};
}

// Each byte becomes two lower-case digits, the high half first: 0xA7 gives "a7". The digests are
// compared as text with those the fake reports, so the letter case matters.
std::string sha256Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : platform::crypto::sha256(platform::crypto::bytesOf(bytes))) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class HelpDesk : public testing::Test {
protected:
    // A log file of the site with the text, in the home folder.
    std::string logFile(const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of its statement, so the file is
        // complete before its path is returned. Binary mode keeps the bytes as given, which the
        // digests rely on.
        const std::string path = home_.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A null list asks for no archive at all, while an empty list still asks for one. The fixed 11
    // comes back as the departmentid of the ticket.
    bool submit(VTKayako& client, const std::vector<std::string>* files, bool encrypt = true,
                const std::string& password = HelpDeskFake::kPassword, const std::string& contents = "It stalls") {
        return client.kayakoTicketSubmit("Ada Lovelace", "ada@example.org", "Vantora Ticket - Autosubmitted", contents,
                                         11, files, encrypt, password);
    }
    // Returns the one journal entry of a route. With none it returns a null value and with several
    // the last one, but either way the count check marks the test as failed and lets it go on.
    static Json only(const std::vector<Json>& journal, const std::string& route) {
        Json found;
        int n = 0;
        for (const Json& e : journal)
            if (e["route"] == route) found = e, ++n;
        EXPECT_EQ(n, 1) << route;
        return found;
    }
    static void expectSignedAndEncoded(const Json& entry) {
        EXPECT_TRUE(entry["apikey_ok"]) << entry.dump();
        EXPECT_TRUE(entry["salt_ok"]) << entry.dump();
        EXPECT_TRUE(entry["signature_ok"]) << entry.dump();
        EXPECT_TRUE(entry["encoding_ok"]) << entry.dump();
        EXPECT_TRUE(entry["problems"].empty()) << entry.dump();
    }

    vttest::TestHome home_;
};

TEST(HelpDeskSigning, SignatureIsTheEscapedBase64OfTheSaltsHmac) {
    // Computed with Python's hmac and base64 from the fake's secret key.
    VTKayako client({"https://help.example.org/api/index.php", HelpDeskFake::kApiKey, HelpDeskFake::kSecretKey});
    // The 32 bytes of the HMAC make 44 Base64 characters, the last of them "=", which is escaped
    // as %3D. The middle case also covers "/" and "+", escaped as %2F and %2B.
    const struct {
        unsigned long salt;
        const char* signature;
    } cases[] = {
        {0, "Pj6fNyVuW3IFfikOL4wqT3e5OfpYnQ3cAwtBDpsgXbI%3D"},
        {111, "vrPvzzzuQBN8Ss2ZU8KuiqN%2FZHCM%2BYBjxJijkCNihCk%3D"},
        {99999, "cbhVhg7vQMZpw3QmIYJNC3Vlextgrl0CYfTaUZ8cFac%3D"},
    };
    for (const auto& c : cases) EXPECT_EQ(client.GenerateSignatureUsingSalt(c.salt), c.signature) << c.salt;
    unsigned long highest = 0;
    // With an even spread, the chance that 2000 draws all miss the top tenth is about 0.9 to the
    // power 2000, so the lower bound does not fail by bad luck.
    for (int i = 0; i < 2000; ++i) highest = std::max(highest, VTKayako::GenerateSalt());
    EXPECT_LT(highest, 100000u);
    EXPECT_GT(highest, 90000u);  // spread over the range, not stuck low
}

// Trimming comes before the defaults, so a subject of two blanks is replaced just as an empty one
// is. An empty name takes the e-mail address; when that is empty too, both stay empty, as the last
// case shows.
TEST(HelpDeskSigning, TicketTextsAreTrimmedOfBlanksAndDefaulted) {
    const struct {
        const char* name;
        const char* email;
        const char* subject;
        const char* contents;
        VTKayako::TicketText sent;
    } cases[] = {
        {"", "ada@example.org", "", "", {"ada@example.org", "ada@example.org", "Vantora Ticket - Autosubmit", "no details supplied"}},
        {"  Ada  ", " ada@example.org ", "  ", " a & b ", {"Ada", "ada@example.org", "Vantora Ticket - Autosubmit", "a & b"}},
        {"\tAda", "", "Help", "\nx\n", {"\tAda", "", "Help", "\nx\n"}},  // blanks only, not tabs or line breaks
        {" ", "  ", "S", "C", {"", "", "S", "C"}},
    };
    for (const auto& c : cases) {
        const VTKayako::TicketText t = VTKayako::ticketText(c.name, c.email, c.subject, c.contents);
        EXPECT_EQ(t.name, c.sent.name) << c.name;
        EXPECT_EQ(t.email, c.sent.email) << c.name;
        EXPECT_EQ(t.subject, c.sent.subject) << c.name;
        EXPECT_EQ(t.contents, c.sent.contents) << c.name;
    }
}

TEST_F(HelpDesk, TicketAndEncryptedArchiveArriveSignedAndOpenWithThePasswordOnly) {
    HelpDeskFake fake;
    const std::string helper = logFile("Site-20261218120000.log", std::string(200000, 'h') + "\nend\n");
    const std::string diag = logFile("Site-VantoraDiag.log", "2026-12-18 12:00:00.000 -> a.txt\n");
    const std::string missing = home_.file("Site-gone.log");
    // Four names but two readable files. The empty name is dropped without a word, whereas the
    // missing file is named at the end of the ticket text, so the archive must hold exactly two
    // entries.
    const std::vector<std::string> files = {helper, "", diag, missing};
    VTKayako client(settingsFor(fake));
    std::string stderrText;
    std::string logged;
    {
        // Log and stderr are captured around the submit alone, so the search for secrets further
        // down covers what the client wrote and nothing the test printed.
        vttest::LogCapture log(2);
        testing::internal::CaptureStderr();
        // The text holds the characters that form encoding treats specially (&, =, +, %), a
        // two-byte UTF-8 letter and a line break. It must arrive unchanged.
        ASSERT_TRUE(submit(client, &files, true, HelpDeskFake::kPassword, "a&b=c+d 100% \"\xC3\xBC\"\nline two"))
            << client.m_strQLLastSubErrorStr();
        stderrText = testing::internal::GetCapturedStderr();
        logged = log.all();
    }
    EXPECT_EQ(client.lastTicketId(), 1042);
    EXPECT_EQ(client.lastTicketPostId(), 2301);
    EXPECT_TRUE(client.lastAttachmentPosted());

    const std::vector<Json> journal = fake.journal();
    // One request opens the ticket and a second one carries the archive, using the ids from the
    // first reply.
    ASSERT_EQ(journal.size(), 2u);
    const Json ticket = only(journal, "/Tickets/Ticket/");
    expectSignedAndEncoded(ticket);
    const Json& f = ticket["fields"];
    EXPECT_EQ(f["subject"], "Vantora Ticket - Autosubmitted");
    EXPECT_EQ(f["fullname"], "Ada Lovelace");
    EXPECT_EQ(f["email"], "ada@example.org");
    EXPECT_EQ(f["contents"], "a&b=c+d 100% \"\xC3\xBC\"\nline two\n\nThese log files could not be read and are not attached:\n" +
                                 missing);
    EXPECT_EQ(f["departmentid"], "11");
    EXPECT_EQ(f["ticketstatusid"], "4");
    EXPECT_EQ(f["ticketpriorityid"], "8");
    EXPECT_EQ(f["tickettypeid"], "1");
    EXPECT_EQ(f["autouserid"], "1");

    const Json attach = only(journal, "/Tickets/TicketAttachment/");
    expectSignedAndEncoded(attach);
    EXPECT_EQ(attach["fields"]["ticketid"], "1042");
    EXPECT_EQ(attach["fields"]["ticketpostid"], "2301");
    EXPECT_EQ(attach["fields"]["filename"], "VantoraSupportFiles_TicketID_1042.zip");
    const Json& archive = attach["archive"];
    EXPECT_TRUE(archive["lines_ok"]);
    ASSERT_EQ(archive["entries"].size(), 2u) << archive.dump();
    for (const Json& e : archive["entries"]) {
        // Method 99 marks an entry encrypted with WinZip AES; the method really used for
        // compression then moves to the extra field.
        EXPECT_EQ(e["compress_type"], 99) << e.dump();
        EXPECT_TRUE(e["encrypted"]) << e.dump();
        // Read in order: format version AE-2, the vendor mark, strength 3 for a 256-bit key, and 8
        // for deflate.
        EXPECT_EQ(e["ae"], Json::array({2, "AE", 3, 8})) << e.dump();
    }
    EXPECT_TRUE(archive["test_ok"]);
    // The archive must open with the right password and also refuse a wrong one; the first check
    // alone would pass for an unencrypted file.
    EXPECT_TRUE(archive["wrong_refused"]);
    // Comparing the whole object proves the contents by digest, and also that the entries carry
    // bare file names without their folder and that nothing else is in the archive.
    EXPECT_EQ(archive["extracted"], (Json{{"Site-20261218120000.log", sha256Hex(std::string(200000, 'h') + "\nend\n")},
                                          {"Site-VantoraDiag.log", sha256Hex("2026-12-18 12:00:00.000 -> a.txt\n")}}));

    // The archive stays in the home folder, readable by its owner only.
    const std::string kept = home_.file("VantoraSupportFiles_TicketID_1042.zip");
    EXPECT_EQ(client.lastArchivePath(), kept);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The reply is logged; no secret and nothing of the archive is, anywhere.
    EXPECT_NE(logged.find("TransferredData="), std::string::npos);
    EXPECT_NE(logged.find("<ticketpostid>2301</ticketpostid>"), std::string::npos);
    for (const std::string& text : {logged, stderrText}) {
        EXPECT_EQ(text.find(HelpDeskFake::kApiKey), std::string::npos);
        EXPECT_EQ(text.find(HelpDeskFake::kSecretKey), std::string::npos);
        EXPECT_EQ(text.find(HelpDeskFake::kPassword), std::string::npos);
        // The first log begins with 200000 times the letter h, so eight in a row would show that
        // its contents had leaked into the output.
        EXPECT_EQ(text.find("hhhhhhhh"), std::string::npos);
        EXPECT_EQ(text.find("aGhoaGho"), std::string::npos);  // "hhhhhh" in Base64
    }
}

TEST_F(HelpDesk, ArchiveIsPlainWithoutAPasswordOrWithEncryptionOff) {
    // Each turn lacks one of the two things encryption needs: first the password is empty, then
    // the switch is off although a password is given.
    for (bool encrypt : {true, false}) {
        const std::string password = encrypt ? "" : HelpDeskFake::kPassword;
        HelpDeskFake fake("ok", "");
        const std::vector<std::string> files = {logFile("Site-VantoraDiag.log", "diag\n")};
        VTKayako client(settingsFor(fake));
        ASSERT_TRUE(submit(client, &files, encrypt, password)) << client.m_strQLLastSubErrorStr();
        const Json archive = only(fake.journal(), "/Tickets/TicketAttachment/")["archive"];
        ASSERT_EQ(archive["entries"].size(), 1u) << archive.dump();
        // 8 is plain deflate, in contrast to the 99 of an encrypted entry.
        EXPECT_EQ(archive["entries"][0]["compress_type"], 8);
        EXPECT_FALSE(archive["entries"][0]["encrypted"]);
        EXPECT_TRUE(archive["test_ok"]);
        EXPECT_EQ(archive["extracted"], (Json{{"Site-VantoraDiag.log", sha256Hex("diag\n")}}));
    }
}

TEST_F(HelpDesk, NoListSendsNoArchiveAndAnEmptyListAnEmptyOne) {
    HelpDeskFake fake;
    VTKayako client(settingsFor(fake));
    ASSERT_TRUE(submit(client, nullptr));
    EXPECT_EQ(fake.journal().size(), 1u);
    EXPECT_EQ(client.lastArchivePath(), "");
    EXPECT_FALSE(std::filesystem::exists(home_.file("VantoraSupportFiles_TicketID_1042.zip")));

    const std::vector<std::string> none;
    ASSERT_TRUE(submit(client, &none));
    const std::vector<Json> journal = fake.journal();
    // The count runs over both submits: one ticket from the first, then a ticket and an attachment
    // from the second, which puts the attachment at index 2.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[2]["route"], "/Tickets/TicketAttachment/");
    EXPECT_EQ(journal[2]["archive"]["entries"], Json::array());
    EXPECT_TRUE(std::filesystem::exists(home_.file("VantoraSupportFiles_TicketID_1042.zip")));
}

TEST_F(HelpDesk, RepliesWithoutTicketIdsStillPostTheArchiveUnderTicketZero) {
    for (const std::string mode : {"noticketid", "malformed", "empty"}) {
        HelpDeskFake fake(mode);
        const std::vector<std::string> files = {logFile("Site-VantoraDiag.log", "diag\n")};
        VTKayako client(settingsFor(fake));
        // An unreadable reply does not make the submit fail: the request itself was accepted, so
        // the ticket counts as sent and the logs still follow.
        ASSERT_TRUE(submit(client, &files)) << mode;
        EXPECT_EQ(client.lastTicketId(), 0) << mode;
        const Json attach = only(fake.journal(), "/Tickets/TicketAttachment/");
        EXPECT_EQ(attach["fields"]["ticketid"], "0") << mode;
        // Each id is read on its own. The "noticketid" reply still carries the post id 2301, while
        // the other two replies give neither, and both fall back to 0.
        EXPECT_EQ(attach["fields"]["ticketpostid"], mode == "noticketid" ? "2301" : "0") << mode;
        EXPECT_EQ(attach["fields"]["filename"], "VantoraSupportFiles_TicketID_0.zip") << mode;
        EXPECT_TRUE(std::filesystem::exists(home_.file("VantoraSupportFiles_TicketID_0.zip"))) << mode;
        // All three modes write the same file name, so it is removed here; otherwise the next turn
        // would find the old archive and prove nothing.
        std::filesystem::remove(home_.file("VantoraSupportFiles_TicketID_0.zip"));
    }
}

TEST_F(HelpDesk, AFailedTicketAnswersSubmitAndMakesNoArchive) {
    for (const std::string mode : {"error", "drop"}) {
        HelpDeskFake fake(mode);
        const std::vector<std::string> files = {logFile("Site-VantoraDiag.log", "diag\n")};
        VTKayako client(settingsFor(fake));
        EXPECT_FALSE(submit(client, &files)) << mode;
        EXPECT_EQ(client.m_qlQLLastError(), VT_E_INET_SUBMIT) << mode;
        // Only "error" gets an HTTP answer and so has a known code. For "drop" the test asks no
        // more than that some code is set.
        if (mode == "error") {
            EXPECT_EQ(client.m_iQLLastSubError(), platform::netkit::kErrHttpStatus);
        }
        EXPECT_NE(client.m_iQLLastSubError(), 0) << mode;
        EXPECT_FALSE(client.m_strQLLastSubErrorStr().empty()) << mode;
        // A single entry shows that the failed ticket is not sent again and that no attachment
        // follows it.
        EXPECT_EQ(fake.journal().size(), 1u) << mode;
        EXPECT_EQ(client.lastArchivePath(), "") << mode;
        EXPECT_FALSE(std::filesystem::exists(home_.file("VantoraSupportFiles_TicketID_0.zip"))) << mode;
    }
    // A request signed with another key is refused like any other failure.
    HelpDeskFake fake;
    // The added letter changes the signing key alone; address and API key stay right, so the
    // signature is the only cause of the refusal.
    VTKayako client({fake.apiUrl(), HelpDeskFake::kApiKey, std::string(HelpDeskFake::kSecretKey) + "x"});
    EXPECT_FALSE(submit(client, nullptr));
    EXPECT_EQ(client.m_qlQLLastError(), VT_E_INET_SUBMIT);
    EXPECT_FALSE(fake.journal().at(0)["signature_ok"]);
}

TEST_F(HelpDesk, NothingIsSentWithoutSettingsOrOverPlainHttpToAnotherMachine) {
    HelpDeskFake fake;
    // Cuts off scheme and host and keeps the rest, that is the colon, the port number and the
    // path, so that the cases can put another host in front of the same server.
    const std::string port = fake.apiUrl().substr(std::string("http://127.0.0.1").size());
    const std::string key = HelpDeskFake::kApiKey, secret = HelpDeskFake::kSecretKey;
    // The host has to match as a whole: one that merely begins with the loopback address is
    // another machine, and a user name before the host is refused too. The name localhost is
    // accepted like the address.
    const struct {
        VTKayako::Settings settings;
        bool sent;
    } cases[] = {
        {{"", key, secret}, false},
        {{fake.apiUrl(), "", secret}, false},
        {{fake.apiUrl(), key, ""}, false},
        {{"http://localhost" + port, key, secret}, true},
        {{"http://192.0.2.1/api/index.php", key, secret}, false},
        {{"http://127.0.0.1.example.org/api/index.php", key, secret}, false},
        {{"http://u@127.0.0.1" + port, key, secret}, false},
        {{"ftp://127.0.0.1" + port, key, secret}, false},
    };
    size_t requests = 0;
    for (const auto& c : cases) {
        VTKayako client(c.settings);
        EXPECT_EQ(submit(client, nullptr), c.sent) << c.settings.apiURL;
        if (!c.sent) {
            // A submit stopped before sending reports the same error as a request that failed on
            // the way, so callers need only one check.
            EXPECT_EQ(client.m_qlQLLastError(), VT_E_INET_SUBMIT) << c.settings.apiURL;
        }
        // One fake serves all cases, so its journal keeps growing. The bool adds 1 for a case that
        // sends and 0 otherwise, and the comparison below then shows that a refused case reached
        // the server with nothing.
        requests += c.sent;
        EXPECT_EQ(fake.journal().size(), requests) << c.settings.apiURL;
    }
}

}  // namespace
