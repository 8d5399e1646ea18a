/*
 * Sends HTTP requests and keeps the reply as a parsed JSON document that is then read by path.
 * jsonRequest drops the old document before sending, then parses the reply body into document_.
 * The readers all walk that one document through select, so they see the last successfully parsed
 * reply until the next request, parse or clearDocument.
 */
#include "platform/netkit/JsonComponent.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace platform::netkit {

struct JsonComponent::Document {
    nlohmann::json value;
};

namespace {

// The element at a path of the form "/json/a/[2]/b", or null when it leads nowhere.
const nlohmann::json* select(const nlohmann::json& top, const std::string& path) {
    // The character after the root must be "/", so "/jsonx" leads nowhere while "/json" alone is
    // the whole document.
    static const std::string root = "/json";
    if (path.compare(0, root.size(), root) != 0) return nullptr;
    const nlohmann::json* at = &top;
    size_t pos = root.size();
    while (pos < path.size()) {
        if (path[pos] != '/') return nullptr;
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        std::string step = path.substr(pos + 1, next - pos - 1);
        pos = next;
        if (step.empty()) {
            if (pos == path.size()) break;  // a trailing "/"
            return nullptr;
        }
        // Indexes count from 1: in {"a":[10,20]}, "/json/a/[2]" gives 20, and [0] or [3] gives
        // null. A key written in brackets, or one containing "/", cannot be reached.
        if (step.front() == '[' && step.back() == ']' && step.size() > 2) {
            size_t index = 0;
            const char* first = step.data() + 1;
            const char* last = step.data() + step.size() - 1;
            auto [end, ec] = std::from_chars(first, last, index);
            // The end check refuses trailing characters, as in "[2x]".
            if (ec != std::errc() || end != last || index == 0 || !at->is_array() || index > at->size())
                return nullptr;
            at = &(*at)[index - 1];
        } else {
            if (!at->is_object()) return nullptr;
            auto it = at->find(step);
            if (it == at->end()) return nullptr;
            at = &*it;
        }
    }
    return at;
}

}  // namespace

JsonComponent::JsonComponent() = default;
JsonComponent::~JsonComponent() = default;

void JsonComponent::jsonRequest(const std::string& method, const std::string& url, const std::string& body,
                                const std::string& contentType) {
    clearDocument();
    try {
        request(method, url, body, contentType);
    } catch (const NetkitError& e) {
        // An error reply may carry JSON too, so its document stays readable after the rethrow.
        // Other failures leave none.
        if (e.code() == kErrHttpStatus) parse(transferredData());
        throw;
    }
    // A reply without a body (204 No Content) leaves no document and is no failure.
    if (!transferredData().empty() && !parse(transferredData())) fail(kErrBadReply, "The reply is not JSON");
}

bool JsonComponent::parse(const std::string& text) {
    // With exceptions off, malformed text yields a discarded value instead of a throw.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        document_.reset();
        return false;
    }
    document_ = std::make_unique<Document>();
    document_->value = std::move(parsed);
    return true;
}

void JsonComponent::clearDocument() { document_.reset(); }

bool JsonComponent::hasDocument() const { return document_ != nullptr; }

std::optional<std::string> JsonComponent::findElementText(const std::string& path) const {
    if (!document_) return std::nullopt;
    const nlohmann::json* at = select(document_->value, path);
    // A JSON null reads as absent, so elementText throws for it.
    if (!at || at->is_null()) return std::nullopt;
    if (at->is_string()) return at->get<std::string>();
    // Other values come back as compact JSON text, such as true or {"a":1}; strings above come
    // without quotes.
    return at->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonComponent::elementText(const std::string& path) const {
    if (!document_) throw NetkitError(kErrBadReply, "No JSON document to read " + path + " from");
    auto text = findElementText(path);
    if (!text) throw NetkitError(kErrBadReply, "No JSON element at " + path);
    return *text;
}

std::optional<size_t> JsonComponent::elementCount(const std::string& path) const {
    if (!document_) return std::nullopt;
    const nlohmann::json* at = select(document_->value, path);
    // Scalars have no count, which differs from 0 for an empty array or object.
    if (!at || !(at->is_array() || at->is_object())) return std::nullopt;
    return at->size();
}

}  // namespace platform::netkit
