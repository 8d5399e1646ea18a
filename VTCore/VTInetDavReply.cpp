// Reading WebDAV replies: the decoding of reply addresses and the file record made from
// one entry of a PROPFIND reply. Used by the WebDAV back end.
#include "VTInet.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <optional>

#include "VTDate.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Text.h"

namespace {

// Takes both letter cases, so 'b' and 'B' both give 11. The -1 for any other character lets the
// caller tell a bad digit from a real 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for a byte above 127.
std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads a date as WebDAV servers send it, after the date cleaner: the cleaner's local
// "yyyy/MM/dd HH:mm:ss", RFC 1123 dates ("getlastmodified") and their RFC 850 and
// numeric-zone relatives. Each thread keeps its readers.
std::optional<platform::Date> readDate(const std::string& value) {
    if (value.empty()) return std::nullopt;
    // The forms servers send nearly always are read without a formatter: one ICU parse
    // costs more than the rest of a listed item.
    if (auto moment = VTDate::readMoment(value)) return moment;
    // tz is the TZ value the readers were built under. An unset variable is kept as nullopt, so it
    // differs from one set to an empty string.
    struct Readers {
        std::optional<std::string> tz;
        std::vector<std::unique_ptr<platform::DateFormatter>> list;
    };
    thread_local Readers readers;
    const char* tzValue = std::getenv("TZ");
    std::optional<std::string> tz = tzValue ? std::optional<std::string>(tzValue) : std::nullopt;
    // The first pattern has no zone in its text and its reader is not given UTC like the others,
    // so readers built under another TZ value are thrown away and made again.
    if (readers.list.empty() || readers.tz != tz) {
        readers.list.clear();
        readers.tz = tz;
        readers.list.push_back(std::make_unique<platform::DateFormatter>("yyyy/MM/dd HH:mm:ss", "", "en_US_POSIX"));
        for (const char* pattern : {"EEE, dd MMM yyyy HH:mm:ss zzz", "EEE, d MMM yyyy HH:mm:ss Z",
                                    "EEEE, dd-MMM-yy HH:mm:ss zzz", "dd MMM yyyy HH:mm:ss zzz"})
            readers.list.push_back(std::make_unique<platform::DateFormatter>(pattern, "UTC", "en_US_POSIX"));
    }
    const std::string cleaned = VTDate::cleanDate(value);
    // The first reader that succeeds decides, so the order of the patterns matters. Each one tries
    // the cleaned text first and the raw value only if cleaning changed it.
    for (const auto& reader : readers.list) {
        if (auto date = reader->parse(cleaned)) return date;
        if (cleaned != value)
            if (auto date = reader->parse(value)) return date;
    }
    return std::nullopt;
}

// A path with one more component.
std::string joinedPath(const std::string& path, const std::string& name) {
    // Keeps a single slash between the parts: "/a" and "/a/" joined with "b" both give "/a/b". An
    // empty path gives the bare name, with no slash in front.
    if (path.empty()) return name;
    return path.back() == '/' ? path + name : path + "/" + name;
}

platform::Date todaysMidnight() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // Makes mktime work out daylight saving for midnight itself; on the day the clocks change, the
    // flag for the current time may be wrong for it.
    local.tm_isdst = -1;
    return platform::Date(std::chrono::seconds(std::mktime(&local)));
}

}  // namespace

// Decodes all or nothing: "a%20b" gives "a b", but one bad escape, as in "a%20b%zz", returns the
// input with its "%20" still in place. A "+" is not turned into a space.
std::string VTInet::urlDECODE(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // A "%" that does not start an escape leaves the whole text as it came.
        if (i + 2 >= text.size()) return text;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return text;
        // For "%2F", hi is 2 and lo is 15, which gives 47, the slash. Decoded bytes are not looked
        // at again, so "%2541" ends as "%41".
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Not UTF-8: read as ASCII, which fails as well for the bytes above 127.
    return platform::text::isValidUtf8(bytes) ? bytes : text;
}

// Gathers attributes from the properties, fills in missing dates, then builds the record's paths.
// An empty property list and an exception both give null, and only the exception is logged.
VTFileSystemObjectPtr VTInet::objectFromProperties(const std::vector<std::pair<std::string, std::string>>& properties,
                                                   const std::string& forName, bool depthZero) {
    try {
        if (properties.empty()) return nullptr;
        const std::string volumePath = forName.empty() ? std::string("/") : forName;
        platform::Dict attributes;
        // tookQltCreation makes a readable qlt_creationtime win over creationdate in either order:
        // coming later it overwrites, coming first it blocks. hasServerDate notes that the server
        // sent some text for one of its standard dates.
        bool tookQltCreation = false, hasServerDate = false;
        // Asked once, before the loop, so that properties which are neither used nor logged skip
        // the decoding.
        const bool logging = VTErrorHandler::GetErrorHandler()->loggingPasses(VTLogStatusDebug);
        for (const auto& [rawName, rawValue] : properties) {
            const std::string name = lowercase(rawName);
            // Values of the other properties (lock lists, entity tags, ...) are only logged.
            const bool read = name == "creationdate" || name == "qlt_creationtime" || name == "getlastmodified" ||
                              name == "getcontentlength" || name == "resourcetype" || name == "displayname";
            if (!read && !logging) continue;
            const std::string value = urlDECODE(rawValue);
            VTLogMsgDebug("%@ objectFromName(name=%@, value=%@)", strInetLogPrefix, name, value);
            if (name == "creationdate") {
                // Set even if the text can't be read as a date, so such a folder is not given
                // today's midnight below.
                if (!value.empty()) hasServerDate = true;
                if (!tookQltCreation)
                    if (auto date = readDate(value)) attributes[platform::NSFileCreationDate] = *date;
            } else if (name == "qlt_creationtime") {
                if (auto date = readDate(value)) {
                    attributes[platform::NSFileCreationDate] = *date;
                    tookQltCreation = true;
                }
            } else if (name == "getlastmodified") {
                if (!value.empty()) hasServerDate = true;
                if (auto date = readDate(value)) {
                    attributes[platform::NSFileModificationDate] = *date;
                    // None of the properties read here gives an access date, so the modification
                    // date serves for both.
                    attributes[NSFileAccessDate] = *date;
                }
            } else if (name == "getcontentlength") {
                // std::stoll throws for text without a leading number and for values out of range.
                // Caught here, that costs only the size; the outer catch would drop the whole
                // record.
                try {
                    attributes[platform::NSFileSize] = static_cast<int64_t>(std::stoll(value));
                } catch (const std::exception&) {
                    // not a number: no size
                }
            } else if (name == "resourcetype") {
                // A search rather than a comparison, because the word may come inside markup or
                // with a namespace prefix. An empty value, usual for a plain file, gives a regular
                // file.
                attributes[platform::NSFileType] = lowercase(value).find("collection") != std::string::npos
                                                       ? platform::NSFileTypeDirectory
                                                       : platform::NSFileTypeRegular;
            } else if (name == "displayname") {
                if (siteParams && siteParams->bSiteDavUseDISPLAYNAME) attributes[QLT_NSFileDisplayName] = value;
                else attributes.erase(QLT_NSFileDisplayName);
            }
        }
        auto type = attributes.find(platform::NSFileType);
        const bool folder = type != attributes.end() && type->second.stringValue() == platform::NSFileTypeDirectory;
        // The flag marks the modification date as made up. Midnight, unlike the current time,
        // stays the same for every listing made that day. A creation date from qlt_creationtime is
        // kept.
        if (folder && !hasServerDate) {
            attributes[QLT_NSNoServerFolderDates] = true;
            attributes[platform::NSFileModificationDate] = todaysMidnight();
        }
        // Afterwards the record has both dates or neither; a file for which no date could be read
        // stays without.
        const bool hasCreation = attributes.count(platform::NSFileCreationDate) != 0;
        const bool hasModification = attributes.count(platform::NSFileModificationDate) != 0;
        if (hasCreation && !hasModification)
            attributes[platform::NSFileModificationDate] = attributes[platform::NSFileCreationDate];
        else if (hasModification && !hasCreation)
            attributes[platform::NSFileCreationDate] = attributes[platform::NSFileModificationDate];

        std::string localPath = strInetLocalCachePathAndName, serverPath = strInetCurrentRemotePath;
        // At depth zero the entry is the current remote path itself, so both paths stand as they
        // are. Otherwise the entry's last component is added: "/docs" and "/docs/a.txt" give
        // "/docs/a.txt".
        if (!depthZero) {
            const std::string name = VTUTIL_LastPathComponent(volumePath);
            localPath = joinedPath(localPath, name);
            serverPath = joinedPath(serverPath, name);
        }
        VTFileSystemObjectPtr record = VTFileSystemObject::create(attributes, volumePath, localPath, serverPath);
        VTLogMsgDebug("Added p = %@", record.get());
        return record;
    } catch (const std::exception& e) {
        VTLogException("VTInet", "objectFromProperties:forName:", __LINE__, e);
        return nullptr;
    }
}
