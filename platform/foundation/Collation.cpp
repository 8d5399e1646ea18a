#include "platform/foundation/Collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <climits>
#include <cstring>
#include <memory>

namespace platform::text {

namespace {

// A collator is not shared between threads: each thread makes its own once.
icu::Collator* threadCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        // Without a language set, ICU's default is the POSIX locale, whose collation
        // orders by code point (all capitals first); people's lists use the root order.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::strcmp(locale.getVariant(), "POSIX") == 0 || std::strcmp(locale.getName(), "c") == 0)
            locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !c) return std::unique_ptr<icu::Collator>();
        c->setStrength(icu::Collator::TERTIARY);
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return c;
    }();
    return collator.get();
}

int byteCompare(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    icu::Collator* collator = threadCollator();
    if (!collator || a.size() > INT32_MAX || b.size() > INT32_MAX) return byteCompare(a, b);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                               icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return byteCompare(a, b);
    // Texts the collator finds equal (different spellings of the same letters) still get
    // one fixed order.
    if (r == UCOL_EQUAL) return byteCompare(a, b);
    return r == UCOL_LESS ? -1 : 1;
}

}  // namespace platform::text
