// WebDAV component: request bodies and multistatus parsing (pugixml) over the HTTP
// component.
#include "platform/netkit/WebDavComponent.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/foundation/Text.h"

namespace platform::netkit {

namespace {

constexpr std::string_view kDav = "DAV:";

std::string xmlEscape(const std::string& text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

// A property name may go into an element name as it is.
void checkName(const DavPropertyName& p) {
    bool ok = !p.name.empty();
    for (unsigned char c : p.name)
        if (c <= ' ' || std::strchr("<>&\"'/=:", c) || c == 0x7f) ok = false;
    if (!ok || (!p.name.empty() && (std::isdigit(static_cast<unsigned char>(p.name[0])) || p.name[0] == '-' ||
                                    p.name[0] == '.')))
        throw NetkitError(kErrBadSetting, "Not a valid property name: " + p.name);
}

// An element for the property, empty or with text, in its namespace: DAV: is the
// document's default namespace; others are declared on the element itself.
std::string propertyElement(const DavPropertyName& p, const std::string* value) {
    checkName(p);
    std::string open, close;
    if (p.ns == kDav) {
        open = "<" + p.name;
        close = "</" + p.name + ">";
    } else if (p.ns.empty()) {
        open = "<" + p.name + " xmlns=\"\"";
        close = "</" + p.name + ">";
    } else {
        open = "<V:" + p.name + " xmlns:V=\"" + xmlEscape(p.ns, true) + "\"";
        close = "</V:" + p.name + ">";
    }
    if (!value) return open + "/>";
    return open + ">" + xmlEscape(*value, false) + close;
}

std::string depthText(int depth) {
    if (depth == kDepthInfinity) return "infinity";
    return std::to_string(depth);
}

// Namespace URI and local name of an element, from the xmlns declarations in scope. Both
// point into the parsed document.
struct QName {
    std::string_view ns;
    std::string_view local;
};

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// True when the attribute name declares the prefix: "xmlns" for the default namespace
// (no prefix), "xmlns:prefix" otherwise.
bool declares(std::string_view attribute, std::string_view prefix) {
    if (attribute.substr(0, 5) != "xmlns") return false;
    attribute.remove_prefix(5);
    if (prefix.empty()) return attribute.empty();
    return attribute.size() == prefix.size() + 1 && attribute[0] == ':' && attribute.substr(1) == prefix;
}

// The namespace the prefix stands for on the element: the nearest declaration on the
// element or an ancestor wins; "xml" is fixed unless declared; an undeclared prefix has
// none.
std::string_view namespaceOf(const pugi::xml_node& node, std::string_view prefix) {
    for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
            if (declares(a.name(), prefix)) return a.value();
    }
    if (prefix == "xml") return kXmlNamespace;
    return {};
}

// An element name split at its first ":" into prefix and local name.
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos) return {{}, name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

QName qualified(const pugi::xml_node& node) {
    auto [prefix, local] = splitName(node.name());
    return {namespaceOf(node, prefix), local};
}

// The local name is compared first: most elements are told apart by it alone.
bool is(const pugi::xml_node& node, std::string_view local, std::string_view ns = kDav) {
    if (node.type() != pugi::node_element) return false;
    auto [prefix, name] = splitName(node.name());
    return name == local && namespaceOf(node, prefix) == ns;
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (is(c, local)) return c;
    return {};
}

// Appends the printed XML to a string.
class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

private:
    std::string& out_;
};

// Element children of node.
size_t elementCount(const pugi::xml_node& node) {
    size_t n = 0;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) n += c.type() == pugi::node_element;
    return n;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The character reference or predefined entity at text[at] ("&..."): its character and
// length, or nothing when it is none (the "&" then stands for itself).
bool readReference(std::string_view text, size_t at, std::string& out, size_t& length) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [name, c] : kNamed) {
        if (text.substr(at, name.size()) == name) {
            out += c;
            length = name.size();
            return true;
        }
    }
    if (text.substr(at, 2) != "&#") return false;
    size_t i = at + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    uint32_t cp = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] != ';'; ++i, ++digits) {
        const char c = text[i];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0 || digits >= 8) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    if (i >= text.size() || digits == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    text::appendUtf8(out, cp);
    length = i + 1 - at;
    return true;
}

// Character data with its references decoded. The parser leaves them alone, because it
// would end the value at a decoded NUL: "ent&#0;ity" must stay whole (with its NUL) so
// that the caller sees it is no file name, never take it for "ent".
std::string decodeReferences(std::string_view text) {
    size_t amp = text.find('&');
    if (amp == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, amp));
    out.reserve(text.size());
    for (size_t i = amp; i < text.size();) {
        size_t length = 0;
        if (text[i] == '&' && readReference(text, i, out, length)) {
            i += length;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// All character data directly inside node (text decoded, CDATA as it stands).
std::string textOf(const pugi::xml_node& node) {
    std::string text;
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_pcdata) text += decodeReferences(c.value());
        else if (c.type() == pugi::node_cdata) text += c.value();
    }
    return text;
}

// Namespace declarations with references get their decoded value, so that namespaces
// compare as the names they stand for.
void decodeNamespaceDeclarations(pugi::xml_node root) {
    for (pugi::xml_node n = root; n;) {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            if (std::string_view(a.name()).substr(0, 5) == "xmlns" && std::strchr(a.value(), '&'))
                a.set_value(decodeReferences(a.value()).c_str());
        }
        // Depth first, without recursion: replies may nest deeply.
        if (pugi::xml_node c = n.first_child()) {
            n = c;
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        if (!n || n == root) break;
        n = n.next_sibling();
    }
}

// "HTTP/1.1 200 OK" -> 200.
int statusCodeOf(const std::string& line) {
    size_t sp = line.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
}

}  // namespace

const DavProperty* DavEntry::find(const std::string& name, const std::string& ns) const {
    for (const auto& p : properties)
        if (p.ok() && p.name == name && p.ns == ns) return &p;
    return nullptr;
}

bool DavEntry::isCollection() const {
    return collection;
}

WebDavComponent::WebDavComponent() = default;
WebDavComponent::~WebDavComponent() = default;

int WebDavComponent::depth() const { return depth_; }
void WebDavComponent::setDepth(int depth) {
    if (depth != 0 && depth != 1 && depth != kDepthInfinity)
        throw NetkitError(kErrBadSetting, "Depth must be 0, 1 or infinity");
    depth_ = depth;
}

void WebDavComponent::propfind(const std::string& url, PropfindKind kind, const std::vector<DavPropertyName>& names) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<propfind xmlns=\"DAV:\">";
    switch (kind) {
    case PropfindKind::PropertyNames: body += "<propname/>"; break;
    case PropfindKind::AllProperties: body += "<allprop/>"; break;
    case PropfindKind::NamedProperties:
        body += "<prop>";
        for (const auto& n : names) body += propertyElement(n, nullptr);
        body += "</prop>";
        break;
    }
    body += "</propfind>\n";
    Request r;
    r.method = "PROPFIND";
    r.url = url;
    r.headers = {"Depth: " + depthText(depth_), "Content-Type: application/xml; charset=\"utf-8\""};
    r.body = body;
    r.hasBody = true;
    perform(r);
    deliverMultistatus(true);
}

void WebDavComponent::propfind(const std::string& url, int depth, PropfindKind kind,
                               const std::vector<DavPropertyName>& names) {
    setDepth(depth);
    propfind(url, kind, names);
}

void WebDavComponent::proppatch(const std::string& url, const std::vector<DavPropertyChange>& changes) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<propertyupdate xmlns=\"DAV:\">";
    for (const auto& c : changes) {
        if (c.op == DavPropertyChange::Op::Set)
            body += "<set><prop>" + propertyElement(c.property, &c.value) + "</prop></set>";
        else
            body += "<remove><prop>" + propertyElement(c.property, nullptr) + "</prop></remove>";
    }
    body += "</propertyupdate>\n";
    Request r;
    r.method = "PROPPATCH";
    r.url = url;
    r.headers = {"Content-Type: application/xml; charset=\"utf-8\""};
    r.body = body;
    r.hasBody = true;
    perform(r);
    if (statusCode() == 207) {
        std::vector<DavEntry> entries = replyEntries();
        std::string failed;
        for (const auto& e : entries) {
            onDirList(e);
            for (const auto& p : e.properties)
                if (!p.ok() && failed.empty()) failed = p.name + ": " + p.statusLine;
            if (e.status != 0 && (e.status < 200 || e.status > 299) && failed.empty()) failed = e.statusLine;
        }
        if (!failed.empty()) fail(kErrDavStatus, "Property not changed: " + failed);
    }
}

void WebDavComponent::mkcol(const std::string& url) {
    Request r;
    r.method = "MKCOL";
    r.url = url;
    perform(r);
}

void WebDavComponent::moveResource(const std::string& from, const std::string& to, bool overwrite) {
    Request r;
    r.method = "MOVE";
    r.url = from;
    r.headers = {"Destination: " + to, std::string("Overwrite: ") + (overwrite ? "T" : "F")};
    perform(r);
    deliverMultistatus(false);
}

void WebDavComponent::deleteResource(const std::string& url) {
    Request r;
    r.method = "DELETE";
    r.url = url;
    perform(r);
    deliverMultistatus(false);
}

void WebDavComponent::getResource(const std::string& url, const std::string& localFile) { get(url, localFile); }

void WebDavComponent::putResource(const std::string& url, const std::string& localFile) { put(url, localFile); }

void WebDavComponent::options(const std::string& url) {
    Request r;
    r.method = "OPTIONS";
    r.url = url;
    perform(r);
}

std::vector<DavEntry> WebDavComponent::replyEntries() {
    try {
        return parseMultistatus(transferredData());
    } catch (const NetkitError& e) {
        fail(e.code(), e.description());
    }
}

// After a 2xx reply: for PROPFIND every reply must be multistatus; for the other
// methods a 207 reply reports members that failed.
void WebDavComponent::deliverMultistatus(bool listing) {
    if (!listing && statusCode() != 207) return;
    std::vector<DavEntry> entries = replyEntries();
    for (const auto& e : entries) onDirList(e);
    if (!listing) {
        for (const auto& e : entries)
            if (e.status != 0 && (e.status < 200 || e.status > 299))
                fail(kErrDavStatus, "Failed for " + e.href + ": " + e.statusLine);
    }
}

std::vector<DavEntry> parseMultistatus(std::string_view body) {
    // References are decoded by textOf; the parser keeps them as written.
    constexpr unsigned kFlags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata_single;
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), kFlags);
    if (!parsed)
        throw NetkitError(kErrBadReply, std::string("The reply is not well-formed XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (body.find('&') != std::string_view::npos) decodeNamespaceDeclarations(root);
    if (!is(root, "multistatus")) throw NetkitError(kErrBadReply, "The reply is not a WebDAV multistatus");

    std::vector<DavEntry> entries;
    entries.reserve(elementCount(root));
    for (pugi::xml_node response = root.first_child(); response; response = response.next_sibling()) {
        if (!is(response, "response")) continue;
        DavEntry& entry = entries.emplace_back();
        entry.href = trimmed(textOf(child(response, "href")));
        if (pugi::xml_node status = child(response, "status")) {
            entry.statusLine = trimmed(textOf(status));
            entry.status = statusCodeOf(entry.statusLine);
        }
        for (pugi::xml_node propstat = response.first_child(); propstat; propstat = propstat.next_sibling()) {
            if (!is(propstat, "propstat")) continue;
            std::string statusLine = trimmed(textOf(child(propstat, "status")));
            int status = statusCodeOf(statusLine);
            const bool success = status >= 200 && status <= 299;
            for (pugi::xml_node prop = propstat.first_child(); prop; prop = prop.next_sibling()) {
                if (!is(prop, "prop")) continue;
                // Room for this prop's properties; a reply with many propstats still grows
                // the vector geometrically.
                const size_t need = entry.properties.size() + elementCount(prop);
                if (need > entry.properties.capacity())
                    entry.properties.reserve(std::max(need, 2 * entry.properties.capacity()));
                for (pugi::xml_node p = prop.first_child(); p; p = p.next_sibling()) {
                    if (p.type() != pugi::node_element) continue;
                    QName q = qualified(p);
                    DavProperty& property = entry.properties.emplace_back();
                    property.ns = q.ns;
                    property.name = q.local;
                    property.status = status;
                    property.statusLine = statusLine;
                    const bool resourcetype = q.ns == kDav && q.local == "resourcetype";
                    for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
                        if (c.type() != pugi::node_element) continue;
                        property.hasChildElements = true;
                        if (resourcetype && success && is(c, "collection")) entry.collection = true;
                    }
                    if (property.hasChildElements) {
                        // Printed as read: references stay as the server wrote them.
                        StringWriter xml(property.value);
                        for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling())
                            c.print(xml, "", pugi::format_raw | pugi::format_no_escapes);
                    } else {
                        property.value = textOf(p);
                    }
                }
            }
        }
    }
    return entries;
}

}  // namespace platform::netkit
