// The FTP component of the network kit: our own client over POSIX sockets and OpenSSL,
// with one control connection and one data connection per transfer or listing.
//
// A component has properties (setters and getters), blocking methods that throw
// NetkitError on failure, a config("Key=value") method, and events: virtual methods with
// empty bodies that a subclass overrides. Events are delivered on the thread that is
// inside the blocking call, while it runs. A component is used by one thread at a time;
// interrupt() alone may be called from any thread: it shuts the sockets down, and the
// blocking call then fails with kErrInterrupted.
//
// Every wait (connect, accept, each read and write) ends after the time-out (setTimeout,
// seconds) with kErrTimeout, and so does every call as a whole: each command's reply
// must be complete within the time-out after the command was sent, and a transfer or
// listing must move 64 KiB within each time-out, however slowly its bytes trickle. A
// watchdog thread of the component keeps that deadline and shuts the sockets down when
// it passes; the session is then over (connected() answers false).
//
// Texts: our texts are UTF-8. On the wire the component uses UTF-8 when codePage()
// answers 65001, else Windows code page 1252 through its own table (a character that the
// code page lacks is refused, never replaced). A path, user name, password or argument
// holding CR, LF or NUL is refused before anything is sent. Bytes are sent as they are
// (a 0xFF byte once).
//
// TLS (sslStartMode): explicit (AUTH TLS, or AUTH SSL with "UseOldAUTHSSL=1") or
// implicit. At least TLS 1.2 whatever "SSLEnabledProtocols" asks for, 1.3 allowed. The
// server's certificate chain is checked against the system store (or the PEM file of
// config "SSLCAFile", for tests), and its name against the host: a host name with
// SAN/CN rules, an IP literal against the certificate's IP addresses. Checking is never
// switched off. Data connections are protected (PROT P) unless "UseClearDataChannel=1"
// (explicit) or "UseProtWhenImplicit=0" (implicit) asks for clear ones; a protected data
// connection resumes a TLS session of the control connection or of an earlier data
// connection, and is checked like the control connection. Servers that keep their
// sessions take each TLS 1.3 session once: when none is left, the component signs in
// again (repeating its OPTS commands and its CWD) before the next data connection. "UseClearChannel=1" sends CCC
// after the sign-in; a refused CCC keeps TLS and is reported by cccRefusal().
//
// Data connections go only to the control connection's peer: the address of a PASV
// reply is ignored, and in active mode a connection from any other address is refused.
//
// A transfer succeeds only when its data reached its end (over TLS: the peer's
// close_notify) and the server's final reply is 2xx.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netkit/NetkitError.h"

namespace platform::netkit {

// Error numbers of this component, besides the kit's.
enum FtpErrorCode : int {
    kErrFtpReply = 160,        // the server answered with a failure reply (lastReply() holds it)
    kErrFtpBadText = 161,      // CR, LF or NUL in a text to send, or a character the code page lacks
    kErrFtpNotConnected = 162, // no control connection (never signed in, closed, or lost)
    kErrFtpIncomplete = 163,   // a data connection ended before its data was complete
};

// The bytes a listing's data connection may bring (config "MaxReplyBody"), as much as an
// HTTP component takes of a reply: a larger listing fails with kErrBadReply.
inline constexpr size_t kFtpDefaultMaxReplyBody = 128u * 1024u * 1024u;

// The code page numbers of config "CodePage" and codePage().
inline constexpr int kCodePageUtf8 = 65001;
inline constexpr int kCodePage1252 = 1252;

// Windows code page 1252. The five bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for U+0081 ... and back, so that any byte string survives a
// round trip. toWindows1252 answers false when a character has no byte.
std::string fromWindows1252(const std::string& bytes);
bool toWindows1252(const std::string& utf8, std::string* bytes);

// One entry of a classic (LIST) listing line, as parseListLine reads it.
struct FtpListEntry {
    std::string name;      // for a link, "name -> target" as listed
    bool isDir = false;
    int64_t size = 0;
    std::string time;      // the date text of the line ("Jan 02 2015", "Jan 02 03:04", "01-02-15 03:04AM")
};
// Reads a Unix "ls -l" line (numeric or named owners, a year or a time) or a DOS line
// ("MM-DD-YY hh:mmAM <DIR> name" / "... size name"). False for other lines ("total 12").
bool parseListLine(const std::string& line, FtpListEntry* entry);

class FtpComponent {
public:
    enum SslStartMode { kSslNone = 0, kSslExplicit = 1, kSslImplicit = 2 };

    FtpComponent();
    virtual ~FtpComponent();
    FtpComponent(const FtpComponent&) = delete;
    FtpComponent& operator=(const FtpComponent&) = delete;

    // ---- Properties ----
    void setRemoteHost(const std::string& host) { remoteHost_ = host; }
    const std::string& remoteHost() const { return remoteHost_; }
    void setRemotePort(int port) { remotePort_ = port; }
    int remotePort() const { return remotePort_; }
    void setUser(const std::string& user) { user_ = user; }
    const std::string& user() const { return user_; }
    void setPassword(const std::string& password) { password_ = password; }
    // Seconds every wait may take (0 or less: 60).
    void setTimeout(int seconds) { timeout_ = seconds; }
    int timeout() const { return timeout_; }
    void setPassive(bool passive) { passive_ = passive; }
    bool passive() const { return passive_; }
    void setSslStartMode(SslStartMode mode) { sslStartMode_ = mode; }
    SslStartMode sslStartMode() const { return sslStartMode_; }

    // Settings by text: UseMLSD, UseMLST, SSLEnabledProtocols, UseOldAUTHSSL,
    // UseProtWhenImplicit, UseClearDataChannel, UseClearChannel, CodePage,
    // CalculatePercentDone, SSLCAFile, MaxReplyBody. "Key=value" sets and answers ""; "Key" answers the
    // value. Throws NetkitError (kErrBadSetting) for an unknown key or a malformed value.
    std::string config(const std::string& setting);

    // ---- Blocking methods (NetkitError on failure) ----
    // Connects, starts TLS as asked, signs in (USER, then PASS unless USER got 230),
    // protects the data channel (PBSZ 0, PROT), sends CCC when asked, sends TYPE I and
    // reads the home folder (PWD).
    void logon();
    // Sends QUIT and closes the connection.
    void logoff();
    // Closes the connection without a word.
    void disconnect();
    // True while signed in. An idle connection is checked first: when the server closed
    // it, or said 421 while it waited, it is closed and this answers false.
    bool connected();
    // The folder PWD reported at sign-in ("" before).
    const std::string& homeDirectory() const { return homeDirectory_; }

    // A command as given, answering the server's reply (all lines). A failure reply
    // (4xx, 5xx) does not throw; the reply code is lastReplyCode().
    std::string command(const std::string& text);
    void changeRemotePath(const std::string& path);  // CWD
    // The long listing of a folder. With "UseMLSD=true" it sends MLSD of the argument and
    // each line is a machine-listing entry; otherwise LIST with the argument (none when
    // empty). onDirList reports each entry; "." and ".." too.
    void listDirectoryLong(const std::string& argument);
    // The fact line of MLST for the path (its leading blank removed).
    std::string machineListItem(const std::string& path);
    void download(const std::string& remoteFile, const std::string& localFile, int64_t startByte = 0);
    void upload(const std::string& localFile, const std::string& remoteFile, int64_t startByte = 0);
    void makeDirectory(const std::string& path);
    void removeDirectory(const std::string& path);
    void deleteFile(const std::string& path);
    void renameFile(const std::string& from, const std::string& to);

    // The last reply read (all lines, joined with CR LF); cleared before each command.
    std::string lastReply() const;
    int lastReplyCode() const;
    // The reply to a refused CCC during the last sign-in ("" when none was refused).
    const std::string& cccRefusal() const { return cccRefusal_; }

    // May be called from any thread: fails the blocking call in progress.
    void interrupt();

    // ---- Events ----
    // Every line sent (direction 0; a password reads "PASS ****") and every reply line
    // received (direction 1) on the control connection.
    virtual void onPITrail(int direction, const std::string& line) { (void)direction, (void)line; }
    // One listing entry: the whole line, the name (machine listing: the text after the
    // first blank, unchanged), folder or not, size and time text.
    virtual void onDirList(const std::string& entry, const std::string& fileName, bool isDir, int64_t size,
                           const std::string& fileTime) {
        (void)entry, (void)fileName, (void)isDir, (void)size, (void)fileTime;
    }
    virtual void onConnectionStatus(const std::string& event, int statusCode, const std::string& description) {
        (void)event, (void)statusCode, (void)description;
    }
    virtual void onStartTransfer(int direction) { (void)direction; }
    virtual void onTransfer(int direction, int64_t bytesTransferred, int percentDone) {
        (void)direction, (void)bytesTransferred, (void)percentDone;
    }
    virtual void onEndTransfer(int direction) { (void)direction; }
    virtual void onError(int code, const std::string& description) { (void)code, (void)description; }
    virtual void onSSLStatus(const std::string& message) { (void)message; }
    // After the chain and name checks: accept holds their outcome, for information.
    virtual void onSSLServerAuthentication(const std::string& certEncoded, const std::string& certSubject,
                                           const std::string& certIssuer, const std::string& status, bool& accept) {
        (void)certEncoded, (void)certSubject, (void)certIssuer, (void)status, (void)accept;
    }
    // The code page of the texts on the wire: kCodePageUtf8, or anything else for 1252.
    // By default the "CodePage" setting (0 counts as 1252).
    virtual int codePage() const;

    struct Impl;

private:
    std::string remoteHost_;
    int remotePort_ = 21;
    std::string user_, password_;
    int timeout_ = 60;
    bool passive_ = true;
    SslStartMode sslStartMode_ = kSslNone;
    std::string homeDirectory_;
    std::string cccRefusal_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::netkit
