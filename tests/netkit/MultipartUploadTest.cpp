// The multipart upload component: variables and a file streamed from disk.
#include <gtest/gtest.h>

#include "netkit/NetkitTestSupport.h"
#include "platform/netkit/MultipartUpload.h"
#include "support/TempDir.h"

using namespace platform::netkit;
using vttest::errorCodeOf;
using vttest::LoopbackServer;

namespace {

// Exercises a form upload end to end against a loopback server. The first test streams a file of
// random bytes from disk, takes the raw request apart to find the boundary and the parts, and
// reads the transfer events through a subclass that counts upload starts and keeps the latest
// upload byte count. The second names a file that was never created and expects the call to fail
// with no request recorded.
class RecordingUpload : public MultipartUpload {
public:
    int64_t lastUploaded = 0;
    int starts = 0;
    void onStartTransfer(int direction) override { starts += direction == kDirectionUpload; }
    bool onTransfer(int direction, int64_t bytes, int, const char*, size_t) override {
        if (direction == kDirectionUpload) lastUploaded = bytes;
        return true;
    }
};

TEST(MultipartUploadTest, SendsVariablesAndTheFileAsAForm) {
    LoopbackServer server([](const std::string&) {
        LoopbackServer::Answer a;
        a.text = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"id\":\"f42\"}\n";
        return a;
    });
    vttest::TempDir temp;
    // The fixed seed gives the same 307200 bytes on each run, far more than the 4096 the server
    // reads at a time.
    const std::string bytes = vttest::randomBytes(300 * 1024, 7);
    vttest::writeFileBytes(temp.file("cache copy"), bytes);

    RecordingUpload k;
    k.addFormVar("parent_id", "0");
    // The third argument is the name sent in the form; it differs from the name on disk, so the
    // check on the body shows which one was used.
    k.addFileVar("filename", temp.file("cache copy"), "r\xc3\xa9sum\xc3\xa9 & notes.txt");
    ASSERT_NO_THROW(k.upload(server.url("/api/2.0/files/content")));
    EXPECT_EQ(201, k.statusCode());
    EXPECT_EQ("{\"id\":\"f42\"}\n", k.transferredData());
    EXPECT_EQ(1, k.starts);
    // At least, not equal: the form's own headings and boundaries may be counted on top of the
    // file.
    EXPECT_GE(k.lastUploaded, static_cast<int64_t>(bytes.size()));

    ASSERT_EQ(1u, server.requests().size());
    const std::string request = server.requests()[0];
    EXPECT_EQ(0u, request.rfind("POST /api/2.0/files/content HTTP/1.1\r\n", 0));
    size_t at = request.find("Content-Type: multipart/form-data; boundary=");
    ASSERT_NE(std::string::npos, at);
    // 44 is the length of the searched text, so the boundary runs from there to the end of the
    // header line.
    const std::string boundary = request.substr(at + 44, request.find("\r\n", at) - at - 44);
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    EXPECT_NE(std::string::npos, body.find("Content-Disposition: form-data; name=\"parent_id\"\r\n\r\n0\r\n--" + boundary));
    EXPECT_NE(std::string::npos, body.find("name=\"filename\"; filename=\"r\xc3\xa9sum\xc3\xa9 & notes.txt\""));
    // The trailing "--" marks the closing boundary, so the file must be the last part.
    EXPECT_NE(std::string::npos, body.find("\r\n\r\n" + bytes + "\r\n--" + boundary + "--"))
        << "the file's bytes are the part's body, unchanged";
}

TEST(MultipartUploadTest, AMissingFileFailsBeforeAnyRequest) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Answer{}; });
    vttest::TempDir temp;
    MultipartUpload k;
    k.addFormVar("parent_id", "0");
    k.addFileVar("filename", temp.file("gone"));
    EXPECT_EQ(kErrLocalFile, errorCodeOf([&] { k.upload(server.url("/upload")); }));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
