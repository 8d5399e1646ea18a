// The JSON form of a site profile in an exported profile file: the keys and values of
// the profile file's dictionary, the user name always as text, and the stored passwords
// encrypted under the export password (see VTProfileFile).
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "VTProfileFile.h"
#include "VTResultCodes.h"
#include "VTSiteParams.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Text.h"

namespace {

using nlohmann::json;
using platform::Value;
using platform::text::equalsIgnoringCase;

constexpr const char* kPasswordKey = "SiteProfileCreateTime";
constexpr const char* kCertPasswordKey = "SiteProfileModifiedTime";
constexpr const char* kSavePasswordKey = "SavePassword";
constexpr const char* kSaveCertPasswordKey = "SaveCertPassword";
constexpr const char* kUsernameKey = "Username";
constexpr const char* kSiteUIDKey = "SiteUID";
constexpr int kJsonIndent = 2;
constexpr int kMaxDepth = 2;

// A profile text that cannot be used; the message says why.
struct ProfileTextError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value of one key of the file's dictionary (texts, switches and numbers only).
json toJson(const Value& value, const std::string& key) {
    if (value.isBool()) return value.boolValue();
    if (value.isInteger()) return value.longLongValue();
    if (value.isReal()) return value.doubleValue();
    if (const std::string* text = value.string()) {
        if (!platform::text::isValidUtf8(*text)) throw ProfileTextError(key + " is not UTF-8 text");
        return *text;
    }
    throw ProfileTextError(key + " has no JSON form");
}

// What the file's dictionary holds under each key, as a fresh profile writes it.
const platform::Dict& keyForms() {
    static const platform::Dict forms = [] {
        VTSiteParams fresh;
        fresh.strSiteGUID = "-";
        fresh.bSiteSaveCertPassword = true;
        return *fresh.dictionaryWithSiteParams().dict();
    }();
    return forms;
}

const Value* formOf(const std::string& key) {
    for (const auto& [name, form] : keyForms())
        if (equalsIgnoringCase(name, key)) return &form;
    return nullptr;
}

// One member of the JSON object as a value of the file's dictionary, checked against the
// form its key has there. A member whose key the profile does not know is kept when it
// is a plain value (the reader skips it) and dropped otherwise.
std::optional<Value> fromJson(const std::string& key, const json& member) {
    const Value* form = formOf(key);
    const bool text = member.is_string(), number = member.is_number(), flag = member.is_boolean();
    Value value;
    if (text) value = member.get<std::string>();
    else if (flag) value = member.get<bool>();
    else if (member.is_number_integer() || member.is_number_unsigned())
        value = member.is_number_unsigned() && member.get<uint64_t>() > uint64_t(INT64_MAX) ? Value(member.get<double>())
                                                                                             : Value(member.get<int64_t>());
    else if (number) value = member.get<double>();
    if (!form) {
        if (value.isNull()) return std::nullopt;
        return value;
    }
    bool fits;
    if (equalsIgnoringCase(key, kSavePasswordKey)) fits = text || flag || number;
    else if (form->isString() || form->isData()) fits = text;
    else if (form->isBool()) fits = text || flag || number;
    else fits = text || number;
    if (!fits) throw ProfileTextError(key + " holds a value of the wrong type");
    return value;
}

const Value* findKey(const platform::Dict& dict, const char* key, std::string* found = nullptr) {
    for (const auto& [name, value] : dict)
        if (equalsIgnoringCase(name, key)) {
            if (found) *found = name;
            return &value;
        }
    return nullptr;
}

// Turns one password member from its export form into the profile file's form: the
// password encrypted under the site's unique id, or no member for an empty password or
// one that is not kept.
void importPassword(platform::Dict& dict, const char* key, const char* saveKey, const std::string& siteUID,
                    const std::string& exportPassword) {
    std::string name;
    const Value* member = findKey(dict, key, &name);
    if (!member) return;
    const Value* save = findKey(dict, saveKey);
    std::optional<std::string> plain;
    if (save && save->boolValue()) {
        plain = VTProfileFile::decryptPasswordHex(*member->string(), exportPassword);
        if (!plain) throw ProfileTextError(std::string(key) + " does not decrypt with the export password");
    }
    if (!plain || plain->empty()) {
        dict.erase(name);
        return;
    }
    platform::Data data(plain->begin(), plain->end());
    platform::crypto::cleanse(plain->data(), plain->size());
    if (!VTSiteParams::encryptWithKey(data, siteUID)) throw ProfileTextError(std::string(key) + " cannot be stored");
    dict[name] = std::move(data);
}

}  // namespace

std::optional<std::string> VTSiteParams::siteParamsToJSON(const std::string& exportPassword) {
    try {
        platform::Dict dict = *dictionaryWithSiteParams().dict();
        dict.erase(kPasswordKey);
        dict.erase(kCertPasswordKey);
        dict[kUsernameKey] = strSiteUsername();
        const struct {
            const char* key;
            bool save;
            std::string (VTSiteParams::*get)() const;
            const char* what;
        } passwords[] = {{kPasswordKey, bSiteSavePassword, &VTSiteParams::GetSitePassword, "site password"},
                         {kCertPasswordKey, bSiteSaveCertPassword, &VTSiteParams::GetSiteCertPassword,
                          "certificate password"}};
        for (const auto& p : passwords) {
            if (!p.save) continue;
            std::string plain = (this->*p.get)();
            const bool ascii = platform::text::isAscii(plain);
            std::optional<std::string> hex;
            if (ascii && platform::text::isAscii(exportPassword))
                hex = VTProfileFile::encryptPasswordHex(plain, exportPassword);
            platform::crypto::cleanse(plain.data(), plain.size());
            if (!ascii) throw ProfileTextError(std::string("the ") + p.what + " holds characters outside 7-bit ASCII");
            if (!hex) throw ProfileTextError(std::string("the ") + p.what + " cannot be encrypted");
            dict[p.key] = *hex;
        }
        json object = json::object();
        for (const auto& [key, value] : dict) object[key] = toJson(value, key);
        return object.dump(kJsonIndent);
    } catch (const std::exception& e) {
        VTLogMsgError("Profile %@ has no JSON form: %@", strSiteName, e.what());
        setM_qlQLLastError(VT_E_NOTIMPL);
        setM_strQLLastSubErrorStr(e.what());
        return std::nullopt;
    }
}

uint64_t VTSiteParams::siteParamsFromJSON(const std::optional<std::string>& text, const std::string& exportPassword) {
    if (!text) {
        setM_qlQLLastError(VT_E_NOTIMPL);
        setM_strQLLastSubErrorStr("no profile text");
        return VT_E_NOTIMPL;
    }
    try {
        // Nothing in a profile lies deeper than its own members: deeper values are dropped
        // while parsing, so their keys fail the type check below.
        json object;
        try {
            object = json::parse(*text, [](int depth, json::parse_event_t, json&) { return depth <= kMaxDepth; });
        } catch (const json::parse_error& e) {
            throw ProfileTextError("the profile text is not JSON (at byte " + std::to_string(e.byte) + ")");
        }
        if (!object.is_object()) throw ProfileTextError("the profile text is not a JSON object");
        platform::Dict dict;
        for (const auto& [key, member] : object.items())
            if (std::optional<Value> value = fromJson(key, member)) dict[key] = std::move(*value);

        // The passwords are kept encrypted under the unique id that the profile reads,
        // so a profile without one gets it first.
        std::string uidKey;
        const Value* uid = findKey(dict, kSiteUIDKey, &uidKey);
        std::string siteUID = uid ? *uid->string() : std::string();
        if (siteUID.empty()) {
            siteUID = CreateGUID();
            dict[uidKey.empty() ? std::string(kSiteUIDKey) : uidKey] = siteUID;
        }
        importPassword(dict, kPasswordKey, kSavePasswordKey, siteUID, exportPassword);
        importPassword(dict, kCertPasswordKey, kSaveCertPasswordKey, siteUID, exportPassword);
        return siteParamsFromDictionary(Value(std::move(dict)));
    } catch (const std::exception& e) {
        VTLogException("VTSiteParams", "siteParamsFromJSON", __LINE__, e);
        setM_qlQLLastError(VT_E_NOTIMPL);
        setM_strQLLastSubErrorStr(e.what());
        return VT_E_NOTIMPL;
    }
}
