// Bundle information and localised string tables.
//
// The resources of the programs lie in a folder share/vantora: Info.plist (the
// information keys), and per language a folder "<lang>.lproj" with Localizable.strings
// (the texts) and InfoPlist.strings (localised information keys). A program run from
// the build tree finds them next to its binary, as an installed one does.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

using StringsTable = std::map<std::string, std::string>;

// Parses the text of a ".strings" file ("key" = "value"; with C and C++ comments and
// the usual escapes). UTF-8, or UTF-16 with a byte-order mark. Nothing on a syntax error.
std::optional<StringsTable> parseStrings(std::string_view bytes);

// The user's preferred languages, most preferred first, from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG ("de_DE.UTF-8" gives "de_DE" then "de"); "en" when none is set.
std::vector<std::string> preferredLanguages();

class Bundle {
public:
    // A bundle whose resources lie in the folder given.
    explicit Bundle(std::string resourcePath, std::vector<std::string> languages = preferredLanguages());

    // The programs' own bundle: share/vantora beside or above the running binary.
    // Null when no resource folder is found.
    static std::shared_ptr<const Bundle> main();
    // Tests point the programs at a bundle of their own (null restores the default).
    static void setMainForTesting(std::shared_ptr<const Bundle> bundle);

    const std::string& resourcePath() const { return resourcePath_; }
    const std::vector<std::string>& languages() const { return languages_; }

    // Info.plist as a dictionary; null when the file is missing or unreadable.
    const Value* infoDictionary() const;
    // InfoPlist.strings of the first preferred language that has one; null when none.
    const Value* localizedInfoDictionary() const;

    // The string table named (without ".strings") for one language ("en"), or for the
    // first preferred language that has it when language is empty. Null when missing.
    const StringsTable* table(const std::string& name, const std::string& language = "") const;

private:
    std::string resourcePath_;
    std::vector<std::string> languages_;
    std::optional<Value> info_;
    std::optional<Value> localizedInfo_;
    mutable std::map<std::string, std::optional<StringsTable>> tables_;
    mutable std::mutex tablesLock_;
};

}  // namespace platform
