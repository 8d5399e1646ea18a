/*
 * Turns a customer's texts and a list of files into signed form posts and keeps what the help desk
 * answers. kayakoTicketSubmit() drives it: it collects the files, posts the ticket through
 * postSigned(), takes the ids from the reply, then writes the archive under a name with the ticket
 * id and posts it. That order is fixed, because the archive and its post need the ids. Failures to
 * create the ticket or the archive go through fail() into the inherited error record; a failed
 * attachment post only leaves attachmentPosted_ false.
 */
#include "VTKayako.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VTEncoder.h"
#include "VTInetCloud.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/FormEncoding.h"
#include "platform/netkit/NetkitError.h"
#include "platform/netkit/ZipArchive.h"

namespace nk = platform::netkit;

namespace {

// A multiple of 4, so each full line holds whole Base64 groups: 72 characters stand for 54 bytes.
constexpr int kBase64LineLength = 72;
constexpr int kDeflateLevel = 6;
// The routes travel as the form's "e" field; the address posted to is the same for both.
const char* const kTicketRoute = "/Tickets/Ticket/";
const char* const kAttachmentRoute = "/Tickets/TicketAttachment/";

template <typename... Args>
void consoleLine(std::string_view fmt, const Args&... args) {
    platform::systemLog(VTSystemParams::GetProductNameShort(), platform::format(fmt, args...));
}

std::string trimBlanks(const std::string& text) { return VTUTIL_Trim(text, " "); }

// The Base64 text in lines of 72 characters separated by CR LF, none after the last.
std::string base64Lines(const std::string& bytes) {
    // 100 bytes give 136 characters: a line of 72, CR LF and a line of 64, 138 in all, which is
    // also what reserve() asks for. Empty input gives an empty text.
    const std::string flat = VTEncoder::encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(flat.size() + flat.size() / kBase64LineLength * 2);
    for (size_t at = 0; at < flat.size(); at += kBase64LineLength) {
        if (at) out += "\r\n";
        out.append(flat, at, kBase64LineLength);
    }
    return out;
}

// Whether the address may carry the ticket: https, or http to this machine (the tests'
// help desk).
bool acceptableAddress(const std::string& url) {
    auto startsWith = [&](const char* prefix) { return url.compare(0, std::strlen(prefix), prefix) == 0; };
    if (startsWith("https://")) return true;
    if (!startsWith("http://")) return false;
    std::string rest = url.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string::npos) return false;  // no user part
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        // Without a closing bracket find() answers npos, npos + 1 wraps to 0 and the host becomes
        // empty, which the tests below refuse.
        host = rest.substr(0, rest.find(']') + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host == "localhost" || host == "[::1]") return true;
    if (host.rfind("127.", 0) != 0) return false;
    // Digits and dots only: a name such as "127.example.com" also begins with "127." but can
    // resolve to another machine.
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // A file that did not open skips the copy and is caught by the same test as a read error. An
    // empty file sets the fail bit of bytes, not of in, so it is returned as an empty string.
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) throw nk::NetkitError(nk::kErrLocalFile, "cannot read " + path);
    return bytes.str();
}

}  // namespace

// ---- The component's events: the system log only ----

void VTKayakoEngine::onConnected(int statusCode, const std::string& description) {
    consoleLine("onConnected(statusCode=%d,description=%@", statusCode, description);
}

void VTKayakoEngine::onConnectionStatus(const std::string& connectionEvent, int statusCode,
                                        const std::string& description) {
    consoleLine("onConnectionStatus(connectionEvent=%@,statusCode=%d,description=%@)", connectionEvent, statusCode,
                description);
}

void VTKayakoEngine::onDisconnected(int statusCode, const std::string& description) {
    consoleLine("onDisconnected(statusCode=%d,description=%@)", statusCode, description);
}

void VTKayakoEngine::onStatus(const std::string& httpVersion, int statusCode, const std::string& description) {
    consoleLine("onStatus(HTTPVersion=%@,statusCode=%d,description=%@)", httpVersion, statusCode, description);
}

// ---- Settings ----

VTKayako::Settings VTKayako::deploymentSettings() {
    // The values fill Settings by position and are all strings, so a changed order would still
    // compile but put a key in the wrong field.
    return {VTInetCloud::serviceSetting("HelpDeskAPIURL"), VTInetCloud::serviceSetting("HelpDeskAPIKey"),
            VTInetCloud::serviceSetting("HelpDeskSecretKey")};
}

std::string VTKayako::attachmentPassword() { return VTInetCloud::serviceSetting("HelpDeskAttachmentPassword"); }

bool VTKayako::isConfigured(const Settings& settings) {
    return !settings.apiURL.empty() && !settings.apiKey.empty() && !settings.secretKey.empty();
}

// engine_ is made here and never replaced, so the methods below use it without a null check.
VTKayako::VTKayako(Settings settings)
    : VTInet(nullptr), settings_(std::move(settings)), engine_(std::make_unique<VTKayakoEngine>()) {}

VTKayako::~VTKayako() = default;

bool VTKayako::componentConnected() const { return engine_->connected(); }

// Reaches only a request that is under way; a cancel that falls between two requests is caught by
// the bCancelOperation test in postSigned().
void VTKayako::componentInterrupt() { engine_->interrupt(); }

// ---- Signing ----

unsigned long VTKayako::GenerateSalt() {
    std::optional<platform::crypto::Bytes> bytes = platform::crypto::randomBytes(4);
    // Not a NetkitError, so during a ticket post it passes the inner handler of
    // kayakoTicketSubmit() and ends in the last one, with sub-error 0.
    if (!bytes) throw std::runtime_error("the system's random source failed");
    // Each byte is widened before its shift, since a shift by 24 in a signed int could overflow.
    // The bytes 00 01 86 A1 make 100001, and the remainder is the salt 1.
    const uint32_t value = uint32_t((*bytes)[0]) << 24 | uint32_t((*bytes)[1]) << 16 | uint32_t((*bytes)[2]) << 8 |
                           uint32_t((*bytes)[3]);
    return value % 100000;
}

std::string VTKayako::GenerateSignatureUsingSalt(unsigned long salt) const {
    // The decimal text is signed, not the number's bytes: salt 42 is signed as "42". It has to
    // match the digits that postSigned() sends in the salt field.
    const std::string saltText = platform::format("%lu", salt);
    platform::crypto::Bytes mac =
        platform::crypto::hmacSha256(platform::crypto::bytesOf(settings_.secretKey), platform::crypto::bytesOf(saltText));
    // The 32 bytes of the MAC become 44 Base64 characters ending in "=". Unescaped, a "+" among
    // them would be read as a space in a form body.
    return nk::percentEncode(VTEncoder::encode(mac.data(), mac.size()));
}

std::string VTKayako::postSigned(const std::string& route, const std::string& fields) {
    // Checked for each post and before the body is built, so a refused address never gets the API
    // key or the ticket.
    if (!acceptableAddress(settings_.apiURL))
        throw nk::NetkitError(nk::kErrBadUrl, "The help desk's address has to use https: " + settings_.apiURL);
    // Drawn anew for each request and used twice, in the salt field and in the signature; two
    // separate draws would not match.
    const unsigned long salt = GenerateSalt();
    const std::string body = platform::format("e=%@&apikey=%@&salt=%lu&signature=%@&", route, settings_.apiKey, salt,
                                              GenerateSignatureUsingSalt(salt)) +
                             fields;
    // A cancel request that came between two requests stops the next one.
    if (bCancelOperation) throw nk::NetkitError(nk::kErrInterrupted, "The submission was cancelled");
    engine_->post(settings_.apiURL, body, "application/x-www-form-urlencoded");
    return engine_->transferredData();
}

// The main error is the same for every failure; subError tells them apart and is 0 where the
// component gave no number.
void VTKayako::fail(int subError, const std::string& text) {
    setM_qlQLLastError(VT_E_INET_SUBMIT);
    setM_iQLLastSubError(subError);
    setM_strQLLastSubErrorStr(text);
}

// ---- The ticket ----

VTKayako::TicketText VTKayako::ticketText(const std::string& name, const std::string& email,
                                          const std::string& subject, const std::string& contents) {
    TicketText t{trimBlanks(name), trimBlanks(email), trimBlanks(subject), trimBlanks(contents)};
    // The defaults come after the trimming, so a text of spaces alone counts as empty. The name
    // falls back to the trimmed e-mail address and stays empty when that is empty too.
    if (t.subject.empty()) t.subject = "Vantora Ticket - Autosubmit";
    if (t.name.empty()) t.name = t.email;
    if (t.contents.empty()) t.contents = "no details supplied";
    return t;
}

// Never fails the submission: on a reply that is no XML or has no post element it returns and the
// ids keep the 0 that kayakoTicketSubmit() gave them.
void VTKayako::readTicketReply(const std::string& reply) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(reply.c_str());
    if (!parsed) {
        consoleLine("XML Parser error: %@", parsed.description());
        return;
    }
    const pugi::xml_node post = doc.select_node("/tickets/ticket/posts/post").node();
    if (!post) return;
    // Counted in a pass of its own because the debug line with the total comes before the lines
    // for the single children.
    int count = 0;
    for (pugi::xml_node child = post.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) ++count;
    std::ostringstream subtree;
    post.print(subtree, "", pugi::format_raw);
    VTLogMsgDebug("Element = %@, We have %d ticket properties to process", post.name(), count);
    VTLogMsgDebug(" XText=%@, XPrefix=%@, XNamespace=%@, parent=%@, xsubtree=%@", post.child_value(), "", "",
                  post.parent().name(), subtree.str());
    int index = 0;
    for (pugi::xml_node child = post.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const std::string name = child.name();
        VTLogMsgDebug("   -> Element[%d], XChildName=%@, XChildText=%@, XChildPrefix=%@, XChildNamespace=%@", index++,
                      name, child.text().get(), "", "");
        // Text that is no number reads as 0. If an element occurs twice, the later one wins.
        if (platform::text::equalsIgnoringCase(name, "ticketid")) ticketId_ = child.text().as_int();
        if (platform::text::equalsIgnoringCase(name, "ticketpostid")) ticketPostId_ = child.text().as_int();
    }
}

bool VTKayako::kayakoTicketSubmit(const std::string& customerName, const std::string& customerEmail,
                                  const std::string& ticketSubject, const std::string& ticketContents,
                                  int departmentID, const std::vector<std::string>* ticketAttachments,
                                  bool encryptAttachments, const std::string& encryptPassword) {
    // Cleared before the first return, so that the last...() getters and the error record never
    // show an earlier submission's results.
    ticketId_ = ticketPostId_ = 0;
    archivePath_.clear();
    attachmentPosted_ = false;
    setM_qlQLLastError(0);
    setM_iQLLastSubError(0);
    setM_strQLLastSubErrorStr("");
    if (!isConfigured(settings_)) {
        fail(0, "The help desk is not set up");
        return false;
    }
    try {
        TicketText t = ticketText(customerName, customerEmail, ticketSubject, ticketContents);
        // The files are read before the ticket exists: one that cannot be read is named
        // in the ticket instead of failing the submission halfway.
        std::vector<nk::ZipItem> items;
        std::vector<std::string> unreadable;
        if (ticketAttachments) {
            for (const std::string& path : *ticketAttachments) {
                if (path.empty()) continue;
                try {
                    // zipItemsOf() finishes before the first item is moved, so a path that throws
                    // adds none of its items and is only listed as unreadable.
                    for (nk::ZipItem& item : nk::zipItemsOf(path)) items.push_back(std::move(item));
                } catch (const std::exception& e) {
                    consoleLine("kayakoTicketSubmit: not attached: %@", e.what());
                    unreadable.push_back(path);
                }
            }
        }
        if (!unreadable.empty()) {
            // Added after ticketText() filled in its defaults, so a ticket without contents reads
            // "no details supplied" followed by this list.
            t.contents += "\n\nThese log files could not be read and are not attached:";
            for (const std::string& path : unreadable) t.contents += "\n" + path;
        }

        std::string reply;
        // A handler of its own, so that a refused ticket also logs what the help desk sent back.
        // Nothing has been written to disk at this point.
        try {
            reply = postSigned(kTicketRoute,
                               platform::format("subject=%@&fullname=%@&email=%@&contents=%@&departmentid=%d&"
                                                "ticketstatusid=4&ticketpriorityid=8&tickettypeid=1&autouserid=1",
                                                nk::urlEncodeBytes(t.subject), nk::urlEncodeBytes(t.name),
                                                nk::urlEncodeBytes(t.email), nk::urlEncodeBytes(t.contents),
                                                departmentID));
        } catch (const nk::NetkitError& e) {
            VTLogMsgDebug("TransferredData=%@", engine_->transferredData());
            consoleLine("Error Creating Ticket: Exception=%@", e.what());
            fail(e.code(), e.what());
            return false;
        }
        const std::string stars(70, '*');
        VTLogMsgDebug("\r\n" + stars + "\r\nTransferredData=%@\r\n" + stars + "\r\n", reply);
        readTicketReply(reply);

        // Tests the pointer, not the list: with null no archive is made and the submission
        // succeeds with attachmentPosted_ still false.
        if (ticketAttachments) {
            archivePath_ = platform::format("%@/VantoraSupportFiles_TicketID_%d.zip", VTUTIL_HomeFolder(), ticketId_);
            VTLogMsgDebug("iTicketId=%d, iTicketPostId=%d", ticketId_, ticketPostId_);
            const std::string password = encryptAttachments ? encryptPassword : std::string();
            // Has to be on disk before the next call, which reads it back by its path. If writing
            // throws, the answer is false although the ticket exists, and lastTicketId() still
            // gives its id.
            writePrivateFile(archivePath_, nk::zipArchive(items, password, kDeflateLevel));
            attachmentPosted_ = kayakoTicketPostAttachChecked(ticketId_, ticketPostId_, archivePath_);
        }
        return true;
    } catch (const nk::NetkitError& e) {
        consoleLine("kayakoTicketSubmit::Exception: %@", e.what());
        fail(e.code(), e.what());
    } catch (const std::exception& e) {
        consoleLine("kayakoTicketSubmit::Exception: %@", e.what());
        fail(0, e.what());
    }
    return false;
}

void VTKayako::writePrivateFile(const std::string& path, const std::string& bytes) {
    // O_NOFOLLOW makes the open fail when a symbolic link has this name, instead of overwriting
    // the link's target. The mode given here counts only for a file that is newly created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw nk::NetkitError(nk::kErrLocalFile, "cannot write " + path + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0;  // a file that was there keeps no wider mode
    for (size_t done = 0; ok && done < bytes.size();) {
        // write() may take fewer bytes than asked, so done advances by what it took and the loop
        // goes on from there. An interrupted call took nothing and is repeated unchanged.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // Saved before close(), which can change errno. close() runs after a failed write too, so the
    // descriptor is released before the throw.
    const int error = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok) throw nk::NetkitError(nk::kErrLocalFile, "cannot write " + path + ": " + std::strerror(error));
}

// ---- The attachment ----

bool VTKayako::kayakoTicketPostAttach(int ticketId, int ticketPostId, const std::string& localFileName) {
    kayakoTicketPostAttachChecked(ticketId, ticketPostId, localFileName);
    return true;
}

// Lets no standard exception out and leaves the error record alone, so a created ticket still
// counts as a success when its attachment fails.
bool VTKayako::kayakoTicketPostAttachChecked(int ticketId, int ticketPostId, const std::string& localFileName) {
    try {
        // The form encoding comes last because the Base64 text contains "+", "=" and CR LF, which
        // have to be escaped in a form body. The whole file is held in memory meanwhile.
        const std::string contents = nk::urlEncodeBytes(base64Lines(readFile(localFileName)));
        // Only the last part of the path is sent, so the help desk does not see the local folders.
        const std::string name = std::filesystem::path(localFileName).filename().string();
        try {
            const std::string reply =
                postSigned(kAttachmentRoute, platform::format("ticketid=%d&ticketpostid=%d&filename=%@&contents=%@",
                                                              ticketId, ticketPostId, name, contents));
            consoleLine("TransferredData=%@", reply);
            return true;
        } catch (const nk::NetkitError& e) {
            consoleLine("E=%@", e.what());
            consoleLine("TransferredData=%@", engine_->transferredData());
        }
    } catch (const std::exception& e) {
        // Gets what was thrown outside the post itself, such as a file that cannot be read, and
        // also a failed random source; there is no reply to log then.
        consoleLine("kayakoTicketPostAttach::Exception: %@", e.what());
    }
    return false;
}
