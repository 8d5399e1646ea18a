/*
 * Drives an FTP or FTPS session for a site through a netkit engine: it connects, finds out what
 * the server supports, lists folders, reads and sets properties, and transfers, renames and
 * deletes files. Operations take no paths as arguments; they read the path members set beforehand,
 * and apart from the connect their work runs as a lambda inside runHook. The engine calls back
 * into onPITrail and onDirList, which use the bFtpIsInFEAT and bFtpIsInMLSD flags to tell what the
 * incoming text means. The connect comes first, because the FEAT answers gathered there decide
 * whether later calls use MLSD and MLST or fall back to a classic LIST.
 */
#include "backends/VTInetFTP.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "VTSiteParams.h"
#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

// Guards the path below: the test setter writes it while a connect, possibly on another thread,
// may be copying it.
std::mutex g_testAuthoritiesLock;
std::string g_testAuthoritiesFile;  // guarded by g_testAuthoritiesLock

// The anonymous password when the product settings name none.
const char* const kDefaultAnonymousPassword = "guest@example.com";
// The product setting that holds the anonymous password.
const char* const kAnonymousPasswordKey = "FtpAnonymousPassword";

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // A blank or empty string has to leave here: substr with a start of npos would throw
    // std::out_of_range.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A name from the server that may become a path component.
bool usableName(const std::string& name) {
    // A name passing this test is appended to the volume, cache and remote folders, so it must
    // stay a single component. A slash or ".." would make the joined path point outside the listed
    // folder, and a NUL would end the path early in C calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "YYYYMMDDhhmmss[.fff]" in UTC.
std::optional<platform::Date> factDate(const std::string& value) {
    // Drops the fraction: "20240305101530.250" becomes "20240305101530". Without a dot, find gives
    // npos and the whole value is kept.
    std::string digits = value.substr(0, value.find('.'));
    // The length test comes first so that begin() + 14 is a valid iterator. It also means the stoi
    // calls below see digits only and cannot throw.
    if (digits.size() < 14 || !std::all_of(digits.begin(), digits.begin() + 14, [](unsigned char c) {
            return std::isdigit(c);
        }))
        return std::nullopt;
    // The tm fields are offsets: "20240305..." gives tm_year 124 and tm_mon 2. timegm is used
    // rather than mktime because the fact is in UTC; mktime would shift the result by the local
    // zone.
    std::tm t{};
    t.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(digits.substr(6, 2));
    t.tm_hour = std::stoi(digits.substr(8, 2));
    t.tm_min = std::stoi(digits.substr(10, 2));
    t.tm_sec = std::stoi(digits.substr(12, 2));
    return platform::Date(std::chrono::seconds(timegm(&t)));
}

// The GMT calendar fields of a date as "YYYYMMDDhhmmss".
std::string factTime(platform::Date date) {
    // Fractions of a second are cut off here, since the 14-digit form has no place for them.
    std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    std::tm t{};
    // gmtime_r fills the caller's struct, so threads do not share the static buffer that gmtime
    // uses.
    gmtime_r(&seconds, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace

// ---- The component's events ----

int VTInetEngineFTP::codePage() const {
    // Evaluated on each call from the owner's current flag, so the answer moves from 1252 to UTF-8
    // once FEAT reports UTF8 and goes back when inetDisconnectEx clears the flag. Without an owner
    // it is 1252.
    return pParent && pParent->bFeatCanUTF8 ? nk::kCodePageUtf8 : nk::kCodePage1252;
}

// ---- Making and releasing ----

VTInetFTP::VTInetFTP(std::shared_ptr<VTSiteParams> params) : VTInet(std::move(params)) {
    // Tests siteParams, not params, because params has been moved from by now. The kind of engine
    // is fixed here for the life of the object, while inetConnectEx asks isServerFTPS() again and
    // sends FTPS settings to whatever engine was made, so the two answers must agree.
    if (siteParams->isServerFTPS()) engine = std::make_unique<VTInetEngineFTPS>(this);
    else engine = std::make_unique<VTInetEngineFTP>(this);
    bFeatCanUTF8 = false;
}

// The shutdown runs while the engine and this class's members still exist. The engine was given a
// pointer to this object, so it is destroyed explicitly before the members it could call back
// into.
VTInetFTP::~VTInetFTP() {
    shutdown();
    engine.reset();
}

// Takes effect at the next FTPS connect, which copies the path; an open connection is not changed.
void VTInetFTP::setTrustedAuthoritiesFileForTesting(const std::string& pemFile) {
    std::lock_guard<std::mutex> g(g_testAuthoritiesLock);
    g_testAuthoritiesFile = pemFile;
}

// Falls back to the default both when the setting holds no text and when the text is empty.
std::string VTInetFTP::anonymousPassword() {
    platform::Value value = VTSystemParams::GetUserDefaultsValue(kAnonymousPasswordKey);
    if (const std::string* text = value.string(); text && !text->empty()) return *text;
    return kDefaultAnonymousPassword;
}

// This and the next accessors accept a null engine, which is the state the destructor leaves after
// engine.reset().
bool VTInetFTP::componentConnected() const { return engine && engine->connected(); }
void VTInetFTP::componentInterrupt() {
    if (engine) engine->interrupt();
}
std::string VTInetFTP::inetLastReply() { return engine ? engine->lastReply() : std::string(); }

// Takes the code from the front of the reply: "550 No such file" gives 550. A reply shorter than
// three characters, or one that does not start with digits, gives 0, so 0 means that there is no
// code.
int VTInetFTP::GetLastReplyCode() {
    const std::string reply = inetLastReply();
    return reply.size() >= 3 ? std::atoi(reply.substr(0, 3).c_str()) : 0;
}

// Keeps the netkit code for inetShouldRetryEx, which compares it with kErrFtpBadText. Other
// exception types leave the previous sub-error as it was.
void VTInetFTP::inetHookFailed(const std::exception& e) {
    if (const auto* kit = dynamic_cast<const nk::NetkitError*>(&e)) setM_iQLLastSubError(kit->code());
}

// ---- Connect and disconnect ----

uint64_t VTInetFTP::inetConnectEx() {
    bIsConnecting = true;
    // Remembered because connected() changes during the logon. The settings, the logon and the
    // UTF-8 negotiation are for a fresh connection; an existing one goes straight to the final
    // check and returns 0.
    const bool wasConnected = engine->connected();
    if (wasConnected) {
        VTLogMsgDebug("%@ Already connected to %@ server!", strInetLogPrefix, siteParams->GetSiteProtocolName());
    } else {
        try {
            if (siteParams->isServerFTPS()) {
                const int mode = siteParams->iSiteFtpSslMode;
                // Any other mode leaves the engine's own protocol selection alone.
                if (mode >= 1 && mode <= 4) {
                    // The value is a bit mask built from the numbers in the log line below: 4032
                    // is 3072 + 768 + 192, the three TLS versions, and 48 is SSL3 alone. Modes 1
                    // and 3 ask for 48, modes 2 and 4 for 4032.
                    const unsigned protocols = (mode == 1 || mode == 3) ? 48 : 4032;
                    if (protocols == 48)
                        VTLogMsgInfo("%@ Setting enabled security protocols to be SSL v3.0 only", strInetLogPrefix);
                    else
                        VTLogMsgInfo("%@ Setting enabled security protocols to be TLS v1.2, v1.1 and v1.0 only",
                                     strInetLogPrefix);
                    // The component never goes below TLS 1.2 whatever this asks for.
                    engine->config(platform::format("SSLEnabledProtocols=%u", protocols));
                    VTLogMsgDebug("%@ Setting enabled security protocols to be %u/0x%x "
                                  "(TLS12=3072/0xC00,TLS11=768/0x300,TLS10=192/0xC0,SSL3=48/0x30)",
                                  strInetLogPrefix, protocols, protocols);
                }
                const bool implicit = siteParams->isServerFTPS990();
                VTLogMsgDebug("%@ Setting %@ FTPS on port %@", strInetLogPrefix, implicit ? "IMPLICIT" : "AUTH",
                              siteParams->strSitePort);
                // Implicit mode starts TLS as soon as the connection opens; explicit mode opens in
                // plain text and upgrades with AUTH. The two need different settings for the data
                // channel, hence the branches below, and all of it must be set before logon().
                engine->setSslStartMode(implicit ? nk::FtpComponent::kSslImplicit : nk::FtpComponent::kSslExplicit);
                const bool protP = siteParams->bSiteFtpProtP;
                if (implicit) {
                    VTLogMsgInfo("%@ Setting PROT %@", strInetLogPrefix, protP ? "P" : "C");
                    engine->config(platform::format("UseProtWhenImplicit=%d", protP ? 1 : 0));
                } else {
                    VTLogMsgDebug("%@ Setting AUTH %@", strInetLogPrefix, mode == 1 ? "SSL" : "TLS");
                    engine->config(platform::format("UseOldAUTHSSL=%d", mode == 1 ? 1 : 0));
                    // The sense is inverted here: asking for PROT P means UseClearDataChannel=0,
                    // whereas UseProtWhenImplicit in the other branch takes the choice as it is.
                    VTLogMsgDebug("%@ Setting ClearDataChannel %d", strInetLogPrefix, protP ? 0 : 1);
                    try {
                        engine->config(platform::format("UseClearDataChannel=%d", protP ? 0 : 1));
                    } catch (const std::exception& e) {
                        VTLogMsgWarning("UseClearDataChannel command failed, error: %@", e.what());
                    }
                }
                // An exception from this setting is logged and the connect goes on, unlike the
                // unguarded config calls above, whose exceptions reach the outer catch and end the
                // attempt.
                try {
                    engine->config(platform::format("UseClearChannel=%d", siteParams->bSiteFtpCCC ? 1 : 0));
                } catch (const std::exception& e) {
                    VTLogMsgWarning("CCC command failed, error: %@", e.what());
                }
                VTLogMsgInfo("%@ Clear Command Channel (CCC) has been %@", strInetLogPrefix,
                             siteParams->bSiteFtpCCC ? "Enabled" : "Disabled");
                // Copied under the lock so that the lock is not held while the engine is being
                // configured.
                std::string authorities;
                {
                    std::lock_guard<std::mutex> g(g_testAuthoritiesLock);
                    authorities = g_testAuthoritiesFile;
                }
                engine->config("SSLCAFile=" + authorities);
            }
            engine->setTimeout(siteParams->iInetCmdTimeout);
            // An empty user name selects an anonymous login; a site password is then not used at
            // all.
            const std::string user = siteParams->strSiteUsername();
            if (!user.empty()) {
                engine->setUser(user);
                engine->setPassword(siteParams->GetSitePassword());
            } else {
                engine->setUser("anonymous");
                engine->setPassword(anonymousPassword());
            }
            engine->setRemoteHost(siteParams->strSiteHostNameOrIP);
            engine->setRemotePort(std::atoi(siteParams->strSitePort.c_str()));
            // Everything the session depends on (TLS mode, timeout, credentials, host, port) has
            // to be set before this call, which opens the session.
            engine->logon();
            // A refused CCC does not make logon() throw; the engine keeps the refusal text, and
            // here it is only logged.
            if (!engine->cccRefusal().empty())
                VTLogMsgWarning("CCC command failed, error: %@", engine->cccRefusal());
            if (engine->connected()) {
                // The remote folder is worked out first and stored in one write: the other
                // engines of the site read it meanwhile.
                strHomeDir = engine->homeDirectory();
                // The site's initial folder is taken as relative to the home folder even if it
                // starts with a slash: home "/home/u" and initial "/pub" give "/home/u/pub". An
                // initial folder made of slashes only gives the home folder itself.
                const std::string initial = siteParams->strInitialRemoteDir();
                std::string built = strHomeDir;
                if (!initial.empty()) {
                    std::string rest = initial;
                    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
                    built = rest.empty() ? strHomeDir : childPath(strHomeDir, rest);
                }
                siteParams->setStrSiteRemoteDir(built);
                VTLogMsgInfo("%@ Home Directory as returned by the remote server is [%@] and from that, we built [%@]",
                             strInetLogPrefix, strHomeDir, built);
                // FEAT is sent once and not again until inetDisconnectEx clears bFtpDidDoFEAT. The
                // answers do not come back from command(); onPITrail receives them line by line
                // and sets the feature flags while bFtpIsInFEAT is true.
                if (!bFtpDidDoFEAT) {
                    bFtpIsInFEAT = true;
                    try {
                        engine->command("FEAT");
                    } catch (...) {
                        // The flag must not outlive a failed command, or onPITrail would read
                        // later control lines as features.
                        bFtpIsInFEAT = false;
                        throw;
                    }
                    bFtpIsInFEAT = false;
                    if (engine->lastReplyCode() / 100 != 2) VTLogMsgWarning("Feat not implemented.");
                    // Set after a refusal too, so a server without FEAT is not asked again on this
                    // session. If command() throws, this line is not reached and the next connect
                    // asks again.
                    bFtpDidDoFEAT = true;
                }
                // Applied on each fresh connect, also when FEAT was skipped, so that a site
                // setting switched off since then still wins over a flag set earlier. It can only
                // turn the features off, never on.
                if (!siteParams->bSiteFtpMLSTEnabled) bFtpFeatCanMLST = false;
                if (!siteParams->bSiteFtpMLSDEnabled) bFtpFeatCanMLSD = false;
                if (bFtpFeatCanMLST)
                    VTLogMsgInfo("%@ MLST Enabled for enhanced file listing information", strInetLogPrefix);
                else
                    VTLogMsgWarning("%@ MLST not being used, performance will be slower!", strInetLogPrefix);
                if (bFtpFeatCanMLSD)
                    VTLogMsgInfo("%@ MSLD Enabled for enhanced directory listing information", strInetLogPrefix);
                else
                    VTLogMsgWarning("%@ MLSD not being used, performance will be slower!", strInetLogPrefix);
            }
        } catch (const std::exception& e) {
            VTLogMsgError("%@ Connection Error: %@", strInetLogPrefix, e.what());
            inetNoteFailure(e);
            if (const auto* kit = dynamic_cast<const nk::NetkitError*>(&e)) setM_iQLLastSubError(kit->code());
            setM_strQLLastSubErrorStr(e.what());
            // Ends a half-made session, so that the connected() tests below fail and the method
            // leaves through VT_E_INET_CONNECT.
            engine->disconnect();
        }
    }
    bIsConnecting = false;
    try {
        if (!wasConnected && engine->connected()) {
            VTLogMsgInfo("%@ Setting UTF to %d", strInetLogPrefix, bFeatCanUTF8 ? 1 : 0);
            // Either the server's FEAT answer or the site's own setting is enough to ask for
            // UTF-8.
            const bool utf8 = bFeatCanUTF8 || siteParams->bFeatCanUTF8;
            engine->command(utf8 ? "OPTS UTF8 ON" : "OPTS UTF8 OFF");
            // Dividing by 100 leaves the reply class: 200 gives 2 (accepted), 501 gives 5. The
            // engine's code page is changed only after the server has agreed, so that both ends
            // switch together. A refusal is a warning and the connection stays up.
            if (engine->lastReplyCode() / 100 != 2)
                VTLogMsgWarning("OPTS command failed, warning: %@", engine->lastReply());
            else
                engine->config(utf8 ? "CodePage=65001" : "CodePage=0");
            VTLogMsgInfo("%@ Setting PASV mode to %@", strInetLogPrefix, siteParams->bSiteFtpPasv ? "Enabled" : "Disabled");
            engine->setPassive(siteParams->bSiteFtpPasv);
            engine->config("CalculatePercentDone=0");
        }
        // Reached by a new session and by one that was already open; both count as success.
        if (engine->connected()) return 0;
    } catch (const std::exception& e) {
        VTLogMsgError("%@ Connection Error: %@", strInetLogPrefix, e.what());
        inetNoteFailure(e);
        setM_strQLLastSubErrorStr(e.what());
        engine->disconnect();
    }
    // No connection is up at this point, so the engine does not keep the credentials. The next
    // attempt sets them again from the site parameters.
    engine->setUser("");
    engine->setPassword("");
    return VT_E_INET_CONNECT;
}

uint64_t VTInetFTP::inetDisconnectEx() {
    return runHook("inetDisconnectEx", VT_E_INET_DISCONNECT, hookLines("inetDisconnectEx", std::string()),
                   [&]() -> uint64_t {
                       // A failed logoff, for example because the server has already hung up, is
                       // only logged, so the clean-up below still takes place.
                       try {
                           engine->logoff();
                       } catch (const std::exception& e) {
                           VTLogMsgError("%@ logoff() failed: %@", strInetLogPrefix, e.what());
                       }
                       engine->setUser("");
                       engine->setPassword("");
                       engine->disconnect();
                       // The next session has to ask FEAT again, since the server may then answer
                       // differently. Clearing bFeatCanUTF8 also puts codePage() back to 1252
                       // until that answer arrives.
                       bFtpDidDoFEAT = false;
                       bFeatCanUTF8 = false;
                       return 0;
                   });
}

// Only narrows the base class's decision: a refusal there is final, and the tests below can turn a
// yes into a no but not the reverse.
bool VTInetFTP::inetShouldRetryEx(uint64_t result) {
    if (!VTInet::inetShouldRetryEx(result)) return false;
    // Server refusals such as 421 or 550 are not tried again. Lower codes, and the 0 that stands
    // for no readable reply, go on to the next tests.
    if (GetLastReplyCode() > 400) return false;
    // A text that cannot be sent (CR, LF, NUL, a character the code page lacks) cannot
    // be sent the next time either.
    if (m_iQLLastSubError() == nk::kErrFtpBadText) return false;
    // Looks at the stored error text, not the last reply, so a missing item is still recognised
    // when a later command has replaced that reply.
    if (result == VT_E_INET_GETPROP && lower(m_strQLLastSubErrorStr()).find("550 ") != std::string::npos) return false;
    return true;
}

// ---- Events ----

void VTInetFTP::onPITrail(int, const std::string& text) {
    if (siteParams && siteParams->bInetTraceProtocol) {
        // The command is compared in upper case so that "pass secret" is hidden as well; the
        // password must not reach the log even with tracing on.
        if (text.size() > 5 && upper(text.substr(0, 5)) == "PASS ")
            VTLogMsgSuccess("%@ CMD: PASS <hidden>", strInetLogPrefix);
        else
            VTLogMsgSuccess("%@ CMD: %@", strInetLogPrefix, text);
    }
    // Outside the FEAT exchange this method only traces. During it, each control line is tested
    // for a feature name.
    if (!bFtpIsInFEAT) return;
    // Feature lines are indented and may carry parameters, so the text is trimmed and cut to four
    // letters: " MLST type*;size*;" gives "MLST". The opening line "211-Features:" gives "211-"
    // and matches nothing.
    const std::string head = upper(trimmed(text)).substr(0, 4);
    // A server announces MLSD through the MLST line and has no separate name for it, so that one
    // line sets both flags. They take the site's settings, not plain true, so a feature the site
    // disables stays off.
    if (head == "SIZE") bFtpFeatCanSIZE = true;
    else if (head == "MLST") bFtpFeatCanMLST = siteParams->bSiteFtpMLSTEnabled, bFtpFeatCanMLSD = siteParams->bSiteFtpMLSDEnabled;
    else if (head == "DQTA") bFtpFeatCanDQTA = true;
    else if (head == "MDTM") bFtpFeatCanMDTM = true;
    else if (head == "MFMT") bFtpFeatCanMFMT = true;
    else if (head == "MFCT") bFtpFeatCanMFCT = true;
    else if (head == "UTF8") {
        // From here on codePage() answers UTF-8, even while the rest of the FEAT reply is still
        // coming in.
        bFeatCanUTF8 = true;
        VTLogMsgInfo("%@ UTF-8 Support set to %d", strInetLogPrefix, 1);
    }
}

void VTInetFTP::onDirList(const std::string& entry, const std::string& fileName, bool isDir, int64_t size,
                          const std::string& timeText) {
    if (siteParams && siteParams->bInetTraceProtocol)
        VTLogMsgSuccess("%@ onDirList(dirEntry=%@)", strInetLogPrefix, entry);
    // MLSD lines are turned into records at once. LIST entries are only collected, because
    // inetDirectoryEx and inetGetPropertiesEx each evaluate them in their own way once the listing
    // is complete.
    if (bFtpIsInMLSD) addMachineEntry(entry);
    else classicEntries_.push_back({entry, fileName, timeText, isDir, size});
}

// ---- Listings ----

std::string VTInetFTP::childPath(const std::string& folder, const std::string& name) {
    // Joins with exactly one slash added where needed: "" and "a" give "/a", "/" and "a" give
    // "/a", "/x" and "a" give "/x/a".
    if (folder.empty()) return "/" + name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Reads facts such as "type=file;size=12;modify=20240305101530;" into attributes. Unknown facts
// are skipped, an unreadable value leaves its attribute out, and a repeated fact overwrites the
// earlier one. Callers therefore check for NSFileType before they rely on the result. Both out
// parameters may be null.
platform::Dict VTInetFTP::attributesFromFacts(const std::string& facts, bool* isLink, std::string* linkTarget) {
    platform::Dict attributes;
    if (isLink) *isLink = false;
    for (size_t pos = 0; pos < facts.size();) {
        size_t semi = facts.find(';', pos);
        std::string fact = facts.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        // After a closing semicolon pos equals the size and the loop ends; a last fact without a
        // semicolon is read to the end of the text.
        pos = semi == std::string::npos ? facts.size() : semi + 1;
        size_t eq = fact.find('=');
        if (eq == std::string::npos) continue;
        std::string name = lower(trimmed(fact.substr(0, eq)));
        // If the reply code is still attached to the first fact, "250-type" is reduced to "type".
        if (name.rfind("250-", 0) == 0) name.erase(0, 4);
        // Both forms are needed: the lower-case one for comparisons, the raw one because a link
        // target is case-sensitive.
        const std::string rawValue = trimmed(fact.substr(eq + 1));
        const std::string value = lower(rawValue);
        if (name == "size" || name == "sizd") {
            // stoll throws on text that is not a number or does not fit; the size is then left out
            // and the other facts are still used.
            try {
                attributes[platform::NSFileSize] = static_cast<int64_t>(std::stoll(value));
            } catch (const std::exception&) {
            }
        } else if (name == "modify") {
            if (auto date = factDate(value)) attributes[platform::NSFileModificationDate] = *date;
        } else if (name == "create") {
            if (auto date = factDate(value)) attributes[platform::NSFileCreationDate] = *date;
        } else if (name == "access") {
            if (auto date = factDate(value)) attributes[NSFileAccessDate] = *date;
        } else if (name == "type") {
            // The fact was split at its first '=', so "type=OS.unix=slink:/Pub/A" arrives here as
            // "OS.unix=slink:/Pub/A". The item counts as a regular file until more is known about
            // the link.
            if (value.find("os.unix") != std::string::npos) {
                attributes[platform::NSFileType] = platform::NSFileTypeRegular;
                if (isLink) *isLink = true;
                // lower() works byte by byte, so an offset found in value also fits rawValue. In
                // "OS.unix=slink:/Pub/A" the mark is at 8, and 8 + 6 is where "/Pub/A" starts.
                size_t slink = value.find("slink:");
                if (linkTarget && slink != std::string::npos) *linkTarget = rawValue.substr(slink + 6);
            } else if (value == "dir" || value == "pdir" || value == "cdir") {
                attributes[platform::NSFileType] = platform::NSFileTypeDirectory;
            } else {
                attributes[platform::NSFileType] = platform::NSFileTypeRegular;
            }
        }
    }
    return attributes;
}

void VTInetFTP::notePrecomposed(const VTFileSystemObjectPtr& record, const std::string& name) {
    const std::string composed = platform::text::nfc(name);
    // True only for a name that is in composed form and would look different decomposed, such as
    // one with a single-code-point "é". Plain ASCII names are equal in both forms and are not
    // recorded.
    if (composed == name && composed != platform::text::nfd(name)) {
        record->bPrecomposed = true;
        const std::string path = childPath(strInetVolumePathAndName, name);
        // Maps the decomposed path to the server's own spelling, so a path that comes in
        // decomposed can be led back to the name the server knows.
        siteParams->setPrecomposeMapValue(platform::text::nfd(path), path);
    }
}

void VTInetFTP::addMachineEntry(const std::string& line) {
    VTLogMsgDebug("%@ In MLST/MLSD callback, received [%@]", strInetLogPrefix, line);
    // The facts end at the first blank; the name is the rest of the line, as it is.
    const size_t blank = line.find(' ');
    // Without a blank there is no name, so the line is not an entry.
    if (blank == std::string::npos) return;
    const std::string facts = line.substr(0, blank), name = line.substr(blank + 1);
    const std::string type = lower(facts);
    // The cdir and pdir entries stand for the listed folder itself and its parent, so they must
    // not appear among its children.
    if (!usableName(name) || type.find("type=cdir") != std::string::npos ||
        type.find("type=pdir") != std::string::npos)
        return;
    bool isLink = false;
    std::string target;
    platform::Dict attributes = attributesFromFacts(facts, &isLink, &target);
    VTFileSystemObjectPtr record =
        VTFileSystemObject::create(attributes, childPath(strInetVolumePathAndName, name),
                                   childPath(strInetLocalCachePathAndName, name),
                                   childPath(strInetRemotePathAndNameRAW, name));
    notePrecomposed(record, name);
    // Name and record are added together so that the two caches keep the same order and length.
    filesysNamesCache.push_back(name);
    filesysObjectsCache.push_back(record);
    // Queued, even with an empty target, because this runs inside the engine's listing call;
    // inetDirectoryEx sends the MLST for each link after that call has returned.
    if (isLink) links_.emplace_back(record, target);
}

// Builds a record from a LIST entry and hands back the bare name and, for a link, its target. The
// folders are parameters because inetGetPropertiesEx passes empty ones when it only wants to match
// the name. Returns null for a name that cannot be used; the out parameters are then still filled.
VTFileSystemObjectPtr VTInetFTP::recordOfListEntry(const ListEntry& e, const std::string& folderVolume,
                                                   const std::string& folderLocal, const std::string& folderRemote,
                                                   std::string* name, std::optional<std::string>* target) {
    *name = e.fileName;
    target->reset();
    // A long listing marks links with a leading 'l', as in "lrwxrwxrwx", and shows "cur -> v2",
    // which is split into "cur" and "v2". The mark is required so that an ordinary file with " ->
    // " in its name is not cut.
    if (!e.entry.empty() && e.entry[0] == 'l') {
        size_t arrow = e.fileName.find(" -> ");
        if (arrow != std::string::npos) {
            *name = e.fileName.substr(0, arrow);
            *target = e.fileName.substr(arrow + 4);
        }
    }
    // Checked after the split, because a link target may contain slashes although the name may
    // not.
    if (!usableName(*name)) return nullptr;
    platform::Dict attributes;
    // A listing shows a single time, so it serves for all three dates. If it cannot be read, the
    // dates are left out and the record is still made.
    if (auto date = dateOfListTime(e.timeText)) {
        attributes[platform::NSFileCreationDate] = *date;
        attributes[platform::NSFileModificationDate] = *date;
        attributes[NSFileAccessDate] = *date;
    }
    attributes[platform::NSFileSize] = e.size;
    attributes[platform::NSFileType] = e.isDir ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular;
    VTFileSystemObjectPtr record = VTFileSystemObject::create(attributes, childPath(folderVolume, *name),
                                                              childPath(folderLocal, *name),
                                                              childPath(folderRemote, *name));
    if (*target) record->strLinkDestPathAndName = **target;
    return record;
}

// Tries the known LIST time forms in turn and reads the fields as local time, unlike factDate,
// whose input is UTC. Text that fits no form, or has an unknown month name, gives nullopt.
std::optional<platform::Date> VTInetFTP::dateOfListTime(const std::string& text) {
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    std::tm t{};
    // Lets mktime work out whether daylight saving applied on that date.
    t.tm_isdst = -1;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    char ampm[3] = {};
    char monthName[4] = {};
    // Asking for all six fields keeps Unix forms out of this branch. "01-02-24 03:04PM" is 2
    // January 2024, 15:04; two-digit years below 70 belong to 2000 and the rest to 1900. The "%2s"
    // leaves room for the NUL in ampm[3].
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d%2s", &month, &day, &year, &hour, &minute, ampm) == 6) {
        // DOS: "MM-DD-YY hh:mmAM".
        if (year < 100) year += year < 70 ? 2000 : 1900;
        const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(ampm[0])));
        // Twelve is set to 0 before the afternoon hours are added: 12:30AM becomes 0:30, and
        // 12:30PM becomes 0 + 12, so 12:30.
        if (hour == 12) hour = 0;
        if (h == 'p') hour += 12;
    } else if (std::sscanf(text.c_str(), "%3s %d %d:%d", monthName, &day, &hour, &minute) == 4 &&
               text.find(':') != std::string::npos) {
        // "Jan 02 03:04": within the last twelve months.
        std::string m = lower(monthName);
        auto it = std::find_if(std::begin(months), std::end(months), [&](const char* n) { return m == n; });
        if (it == std::end(months)) return std::nullopt;
        // Counted from 1, as in the DOS form, because tm_mon is derived from month in one place
        // below.
        month = static_cast<int>(it - std::begin(months)) + 1;
        // The text has no year, so it is taken from the local clock; a month well ahead of the
        // current one belongs to the year before. Read in March, "Nov 02 03:04" is last year's.
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        year = local.tm_year + 1900;
        if (month > local.tm_mon + 2) --year;
    } else if (std::sscanf(text.c_str(), "%3s %d %d", monthName, &day, &year) == 3) {
        std::string m = lower(monthName);
        auto it = std::find_if(std::begin(months), std::end(months), [&](const char* n) { return m == n; });
        if (it == std::end(months)) return std::nullopt;
        month = static_cast<int>(it - std::begin(months)) + 1;
    } else {
        return std::nullopt;
    }
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    std::time_t seconds = std::mktime(&t);
    // mktime reports failure as -1, which must not be passed on as a date.
    if (seconds == -1) return std::nullopt;
    return platform::Date(std::chrono::seconds(seconds));
}

uint64_t VTInetFTP::inetDirectoryEx() {
    // Leftovers from a listing that ended in an exception would otherwise be mixed into this one.
    classicEntries_.clear();
    links_.clear();
    return runHook("inetDirectoryEx", VT_E_INET_DIRECTORY, hookLines("inetDirectoryEx", strInetRemotePathAndNameRAW),
                   [&]() -> uint64_t {
                       const std::string folder = strInetRemotePathAndNameRAW;
                       if (bFtpFeatCanMLSD) {
                           // Makes onDirList pass each line to addMachineEntry. It has to be
                           // cleared on every way out, hence the catch and rethrow, or the lines
                           // of a later LIST would be parsed as facts.
                           bFtpIsInMLSD = true;
                           try {
                               engine->config("UseMLSD=true");
                               engine->config("UseMLST=false");
                               engine->listDirectoryLong(folder);
                           } catch (...) {
                               bFtpIsInMLSD = false;
                               throw;
                           }
                           bFtpIsInMLSD = false;
                           // Each link, asked about by its full path.
                           for (auto& [record, slink] : links_) {
                               // Starts with the target the listing gave, which may be empty. It
                               // is kept and stored below even if the MLST fails.
                               std::string target = slink;
                               try {
                                   bFtpIsInMLST = true;
                                   std::string facts = engine->machineListItem(record->strRemotePathAndName);
                                   bFtpIsInMLST = false;
                                   const size_t blank = facts.find(' ');
                                   // The text after the first blank is the path the server
                                   // reports. If "/a/cur" was asked for and "/a/v2" comes back,
                                   // that is the link's target; the same path coming back says
                                   // nothing about it.
                                   const std::string reported =
                                       blank == std::string::npos ? std::string() : facts.substr(blank + 1);
                                   if (target.empty() && !reported.empty() && reported != record->strRemotePathAndName)
                                       target = reported;
                                   if (target.empty()) {
                                       // No target: the item is shown as MLST describes it.
                                       platform::Dict attributes =
                                           attributesFromFacts(facts.substr(0, blank), nullptr, nullptr);
                                       // The record is already in filesysObjectsCache, so it is
                                       // changed in place instead of being replaced. A reply
                                       // without a type leaves the listing's attributes alone.
                                       if (attributes.count(platform::NSFileType)) {
                                           VTFileSystemObjectPtr described = VTFileSystemObject::create(
                                               attributes, record->strVolumePathAndName, record->strCachePathAndName,
                                               record->strRemotePathAndName);
                                           record->dictAttributes = described->dictAttributes;
                                       }
                                   }
                               } catch (const std::exception& e) {
                                   // One link that cannot be queried is logged and the listing
                                   // goes on; its record stays as the listing described it.
                                   bFtpIsInMLST = false;
                                   VTLogMsgWarning("%@ MLST of the link %@ failed: %@", strInetLogPrefix,
                                                   record->strRemotePathAndName, e.what());
                               }
                               if (!target.empty()) record->strLinkDestPathAndName = target;
                           }
                           links_.clear();
                       } else {
                           // The LIST below gets only the site's arguments and no path, so the
                           // session must first be moved into the folder.
                           engine->changeRemotePath(folder);
                           // An earlier MLSD listing leaves this engine option on, so it is
                           // switched off explicitly.
                           engine->config("UseMLSD=false");
                           engine->listDirectoryLong(siteParams->strSiteFtpLISTArgs);
                           for (const ListEntry& e : classicEntries_) {
                               std::string name;
                               std::optional<std::string> target;
                               VTFileSystemObjectPtr record = recordOfListEntry(
                                   e, strInetVolumePathAndName, strInetLocalCachePathAndName, folder, &name, &target);
                               // A name that cannot be a path component is skipped, which drops
                               // "." and ".." as well.
                               if (!record) continue;
                               filesysNamesCache.push_back(name);
                               VTLogMsgDebug("%@ ADDING: %@", strInetLogPrefix, record.get());
                               filesysObjectsCache.push_back(record);
                               notePrecomposed(record, name);
                           }
                           classicEntries_.clear();
                       }
                       return 0;
                   });
}

// ---- Properties ----

uint64_t VTInetFTP::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    // A missing item is not an error here: the method returns 0 and leaves this pointer null.
    // Callers have to check the pointer as well as the return code.
    if (fileSystemObject) fileSystemObject->reset();
    return runHook(
        "inetGetPropertiesEx", VT_E_INET_GETPROP, hookLines("inetGetPropertiesEx", strInetRemotePathAndNameRAW),
        [&]() -> uint64_t {
            engine->config("UseMLSD=false");
            const std::string raw = strInetRemotePathAndNameRAW;
            VTFileSystemObjectPtr found;
            if (bFtpFeatCanMLST) {
                std::string path = raw;
                // Turns "/pub/" into "/pub"; the size test keeps the root "/" from becoming empty.
                if (path.size() > 1 && path.back() == '/') path.pop_back();
                VTLogMsgDebug("%@ strCmd=%@", strInetLogPrefix, "mlst " + path);
                std::string facts;
                bFtpIsInMLST = true;
                // A 550 reply is swallowed and leaves facts empty, which ends as "not found"
                // below. Any other failure is rethrown.
                try {
                    facts = engine->machineListItem(path);
                    bFtpIsInMLST = false;
                } catch (const nk::NetkitError& e) {
                    bFtpIsInMLST = false;
                    // The server does not have the item.
                    if (e.code() != nk::kErrFtpReply || engine->lastReplyCode() != 550) throw;
                }
                if (!facts.empty()) {
                    const size_t blank = facts.find(' ');
                    platform::Dict attributes = attributesFromFacts(facts.substr(0, blank), nullptr, nullptr);
                    if (attributes.count(platform::NSFileType))
                        found = VTFileSystemObject::create(attributes, strInetVolumePathAndName,
                                                           strInetLocalCachePathAndName, raw);
                }
                VTLogMsgDebug("%@ pFileSystemObject = %@", strInetLogPrefix, found.get());
            } else {
                // Without MLST a single item cannot be queried, so its parent folder is listed and
                // searched: for "/pub/a.txt" the session moves to "/pub".
                std::string item = raw;
                if (item.size() > 1 && item.back() == '/') item.pop_back();
                const std::string parent = platform::path::parentOf(item);
                try {
                    engine->changeRemotePath(parent);
                } catch (const nk::NetkitError& e) {
                    // No such folder: no such item either.
                    if (e.code() != nk::kErrFtpReply || engine->lastReplyCode() != 550) throw;
                    VTLogMsgWarning("%@: file %@ was not found on the remote server", strInetLogPrefix, raw);
                    return 0;
                }
                classicEntries_.clear();
                try {
                    engine->listDirectoryLong(siteParams->strSiteFtpLISTArgs);
                } catch (...) {
                    // Drops what arrived before the failure, so that no partial listing stays in
                    // the member.
                    classicEntries_.clear();
                    throw;
                }
                std::vector<ListEntry> entries;
                // Empties the member at once, so the early ends of the loop below leave nothing
                // behind for the next operation.
                entries.swap(classicEntries_);
                // Opposite starting points, now and the epoch, so that the first dated entry moves
                // both. They matter only for the root folder made up below.
                platform::Date earliest = platform::Date::clock::now(), latest{};
                for (const ListEntry& e : entries) {
                    std::string name;
                    std::optional<std::string> target;
                    if (auto date = dateOfListTime(e.timeText)) {
                        earliest = std::min(earliest, *date);
                        latest = std::max(latest, *date);
                    }
                    // The root has no parent that could list it, but its own listing may contain
                    // ".", which describes it. That name skips recordOfListEntry, which would
                    // reject it.
                    const bool dot = e.fileName == "." && item == "/";
                    VTFileSystemObjectPtr record = dot ? nullptr : recordOfListEntry(e, "", "", parent, &name, &target);
                    // The entry's full path must equal the requested one, so "/pub" joined with
                    // "a.txt" matches "/pub/a.txt". The record serves only for this match; the
                    // result is created below with the real volume and cache paths.
                    if (!dot && (!record || childPath(parent, name) != item)) continue;
                    platform::Dict attributes;
                    if (auto date = dateOfListTime(e.timeText)) {
                        attributes[platform::NSFileCreationDate] = *date;
                        attributes[platform::NSFileModificationDate] = *date;
                        attributes[NSFileAccessDate] = *date;
                    }
                    attributes[platform::NSFileSize] = e.size;
                    attributes[platform::NSFileType] =
                        e.isDir || dot ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular;
                    found = VTFileSystemObject::create(attributes, strInetVolumePathAndName,
                                                       strInetLocalCachePathAndName, raw);
                    VTLogMsgDebug("%@ ADDING: %@", strInetLogPrefix, found.get());
                    break;
                }
                // The root always exists, even if its listing has no "." entry, so it is made up:
                // a folder created at the earliest and changed at the latest date among its
                // entries. With entries from 2020 and 2023 these are 2020 and 2023.
                if (!found && item == "/") {
                    platform::Dict attributes;
                    attributes[platform::NSFileType] = platform::NSFileTypeDirectory;
                    attributes[platform::NSFileSize] = static_cast<int64_t>(512);
                    attributes[platform::NSFileCreationDate] = earliest;
                    attributes[platform::NSFileModificationDate] = latest;
                    attributes[NSFileAccessDate] = latest;
                    found = VTFileSystemObject::create(attributes, strInetVolumePathAndName,
                                                       strInetLocalCachePathAndName, raw);
                }
            }
            if (!found) {
                VTLogMsgWarning("%@: file %@ was not found on the remote server", strInetLogPrefix, raw);
                // Returns success with the caller's pointer still null, as it was reset at the
                // start.
                return 0;
            }
            if (fileSystemObject) *fileSystemObject = found;
            return 0;
        });
}

uint64_t VTInetFTP::inetSetPropertiesEx(const platform::Dict& attributes) {
    return runHook(
        "inetSetProperties", VT_E_INET_SETPROP, hookLines("inetSetProperties", strInetRemotePathAndNameRAW),
        [&]() -> uint64_t {
            // Turns a reply outside the 2xx class into an exception. A refused modification date
            // therefore ends the lambda before the creation date is tried.
            auto send = [&](const std::string& command) {
                VTLogMsgDebug("%@ strCmd=%@", strInetLogPrefix, command);
                engine->command(command);
                VTLogMsgDebug("%@ Reply: %@", strInetLogPrefix, engine->lastReply());
                if (engine->lastReplyCode() / 100 != 2) throw nk::NetkitError(nk::kErrFtpReply, engine->lastReply());
            };
            auto modified = attributes.find(platform::NSFileModificationDate);
            if (modified != attributes.end() && modified->second.isDate()) {
                // MFMT is preferred, and MDTM with a time argument is the fallback. The command
                // looks like "MFMT 20240305101530 /pub/a.txt", with the time in GMT.
                if (bFtpFeatCanMFMT || bFtpFeatCanMDTM) {
                    VTLogMsgDebug("%@ File Modification Date: %@", strInetLogPrefix, modified->second);
                    send(std::string(bFtpFeatCanMFMT ? "MFMT" : "MDTM") + " " + factTime(*modified->second.date()) +
                         " " + strInetRemotePathAndNameRAW);
                } else {
                    // A server without the command is only logged, so the method can return 0
                    // although the date was not set. The same holds for the creation date below.
                    VTLogMsgError("%@ Error, unable to set modified date, server does not support this feature",
                                  strInetLogPrefix);
                }
            }
            auto created = attributes.find(platform::NSFileCreationDate);
            if (created != attributes.end() && created->second.isDate()) {
                // Unlike the modification date, this has no second command to fall back on.
                if (bFtpFeatCanMFCT) {
                    VTLogMsgDebug("%@ File Creation Date: %@", strInetLogPrefix, created->second);
                    send("MFCT " + factTime(*created->second.date()) + " " + strInetRemotePathAndNameRAW);
                } else {
                    VTLogMsgError("%@ Error, unable to set Creation date, server does not support this feature",
                                  strInetLogPrefix);
                }
            }
            return 0;
        });
}

// ---- Transfers and file commands ----

uint64_t VTInetFTP::inetUploadEx() {
    return runHook("inetUploadEx", VT_E_INET_UPLOAD, hookLines("inetUploadEx", strInetRemotePathAndNameRAW),
                   [&]() -> uint64_t {
                       VTLogMsgDebug("%@ localFile=%@", strInetLogPrefix, strInetLocalCachePathAndName);
                       VTLogMsgDebug("%@ remoteFile=%@", strInetLogPrefix, strInetRemotePathAndNameRAW);
                       // Uses the full remote path, so it does not depend on the folder an earlier
                       // operation moved the session to.
                       engine->upload(strInetLocalCachePathAndName, strInetRemotePathAndNameRAW, 0);
                       return 0;
                   });
}

uint64_t VTInetFTP::inetDownloadEx() {
    return runHook("inetDownloadEx", VT_E_INET_DOWNLOAD, hookLines("inetDownloadEx", strInetRemotePathAndNameRAW),
                   [&]() -> uint64_t {
                       const std::string raw = strInetRemotePathAndNameRAW;
                       // Normally moves to the parent and asks for the bare name: "/pub/a.txt"
                       // becomes "a.txt" in "/pub".
                       std::string remote = VTUTIL_LastPathComponent(raw);
                       try {
                           engine->changeRemotePath(platform::path::parentOf(raw));
                       } catch (const nk::NetkitError& e) {
                           // If the server refuses the folder change, whatever the code, the full
                           // path is used instead. Other errors, such as a lost connection, are
                           // passed on.
                           if (e.code() != nk::kErrFtpReply) throw;
                           VTLogMsgDebug("%@ warning, CWD failed: %@", strInetLogPrefix, e.what());
                           remote = raw;
                       }
                       engine->download(remote, strInetLocalCachePathAndName, 0);
                       return 0;
                   });
}

uint64_t VTInetFTP::inetCreateDirectoryEx() {
    return runHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR,
                   hookLines("inetCreateDirectoryEx", strInetRemotePathAndNameRAW), [&]() -> uint64_t {
                       // No reply is checked here or in the three operations below: a failure
                       // shows only as an exception from the engine, and otherwise the result is
                       // 0.
                       engine->makeDirectory(strInetRemotePathAndNameRAW);
                       return 0;
                   });
}

uint64_t VTInetFTP::inetRemoveDirectoryEx() {
    return runHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR,
                   hookLines("inetRemoveDirectoryEx", strInetRemotePathAndNameRAW), [&]() -> uint64_t {
                       VTLogMsgDebug("%@ removeDirectory(%@)", strInetLogPrefix, strInetRemotePathAndNameRAW);
                       engine->removeDirectory(strInetRemotePathAndNameRAW);
                       return 0;
                   });
}

uint64_t VTInetFTP::inetDeleteFileEx() {
    return runHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, hookLines("inetDeleteFileEx", strInetRemotePathAndNameRAW),
                   [&]() -> uint64_t {
                       VTLogMsgDebug("%@ inetDeleteFileEx(%@)", strInetLogPrefix, strInetRemotePathAndNameRAW);
                       engine->deleteFile(strInetRemotePathAndNameRAW);
                       return 0;
                   });
}

uint64_t VTInetFTP::inetRenameEx() {
    return runHook("inetRenameEx", VT_E_INET_RENAME,
                   hookLines("inetRenameEx", strInetRemotePathAndNameRAW + "," + strInetDestRemotePathAndNameRAW),
                   [&]() -> uint64_t {
                       VTLogMsgDebug("%@ renameFile(%@,%@)", strInetLogPrefix, strInetRemotePathAndNameRAW,
                                     strInetDestRemotePathAndNameRAW);
                       // Both paths must have been set before the call; the destination has its
                       // own member and is a full remote path, not just a new name.
                       engine->renameFile(strInetRemotePathAndNameRAW, strInetDestRemotePathAndNameRAW);
                       return 0;
                   });
}
