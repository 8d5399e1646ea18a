// Dates as servers send them: the date cleaner, the fixed-form reader and the formats the
// WebDAV reader falls back to. Any text answers a date or nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VTDate.h"
#include "platform/foundation/DateFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto* formats = [] {
        auto* list = new std::vector<std::unique_ptr<platform::DateFormatter>>;
        list->push_back(std::make_unique<platform::DateFormatter>("yyyy/MM/dd HH:mm:ss", "UTC", "en_US_POSIX"));
        for (const char* pattern : {"EEE, dd MMM yyyy HH:mm:ss zzz", "EEE, d MMM yyyy HH:mm:ss Z",
                                    "EEEE, dd-MMM-yy HH:mm:ss zzz", "dd MMM yyyy HH:mm:ss zzz"})
            list->push_back(std::make_unique<platform::DateFormatter>(pattern, "UTC", "en_US_POSIX"));
        return list;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto moment = VTDate::readMoment(text)) (void)VTDate::secondsSince1970(*moment);
    const std::string cleaned = VTDate::cleanDate(text);
    for (const auto& format : *formats) {
        if (auto date = format->parse(cleaned)) (void)format->format(*date);
        if (auto date = format->parse(text)) (void)format->format(*date);
    }
    return 0;
}
