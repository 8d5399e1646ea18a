// WebDAV component: request bodies and multistatus parsing (pugixml) over the HTTP
// component.
#include "platform/netkit/WebDavComponent.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace platform::netkit {

namespace {

const char* const kDav = "DAV:";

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

// Namespace URI and local name of an element, from the xmlns declarations in scope.
struct QName {
    std::string ns;
    std::string local;
};

QName qualified(const pugi::xml_node& node) {
    std::string name = node.name();
    size_t colon = name.find(':');
    std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon);
    std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
    std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
        pugi::xml_attribute a = n.attribute(attr.c_str());
        if (a) return {a.value(), local};
    }
    if (prefix == "xml") return {"http://www.w3.org/XML/1998/namespace", local};
    return {"", local};
}

bool is(const pugi::xml_node& node, const char* local, const char* ns = kDav) {
    if (node.type() != pugi::node_element) return false;
    QName q = qualified(node);
    return q.local == local && q.ns == ns;
}

pugi::xml_node child(const pugi::xml_node& node, const char* local) {
    for (pugi::xml_node c : node.children())
        if (is(c, local)) return c;
    return {};
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// All character data directly inside node (text and CDATA), as the parser decoded it.
std::string textOf(const pugi::xml_node& node) {
    std::string text;
    for (pugi::xml_node c : node.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    return text;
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
        std::vector<DavEntry> entries = parseMultistatus();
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

// After a 2xx reply: for PROPFIND every reply must be multistatus; for the other
// methods a 207 reply reports members that failed.
void WebDavComponent::deliverMultistatus(bool listing) {
    if (!listing && statusCode() != 207) return;
    std::vector<DavEntry> entries = parseMultistatus();
    for (const auto& e : entries) onDirList(e);
    if (!listing) {
        for (const auto& e : entries)
            if (e.status != 0 && (e.status < 200 || e.status > 299))
                fail(kErrDavStatus, "Failed for " + e.href + ": " + e.statusLine);
    }
}

std::vector<DavEntry> WebDavComponent::parseMultistatus() {
    const std::string& body = transferredData();
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) fail(kErrBadReply, std::string("The reply is not well-formed XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (!is(root, "multistatus")) fail(kErrBadReply, "The reply is not a WebDAV multistatus");

    std::vector<DavEntry> entries;
    for (pugi::xml_node response : root.children()) {
        if (!is(response, "response")) continue;
        DavEntry entry;
        entry.href = trimmed(textOf(child(response, "href")));
        if (pugi::xml_node status = child(response, "status")) {
            entry.statusLine = trimmed(textOf(status));
            entry.status = statusCodeOf(entry.statusLine);
        }
        for (pugi::xml_node propstat : response.children()) {
            if (!is(propstat, "propstat")) continue;
            std::string statusLine = trimmed(textOf(child(propstat, "status")));
            int status = statusCodeOf(statusLine);
            for (pugi::xml_node prop : propstat.children()) {
                if (!is(prop, "prop")) continue;
                for (pugi::xml_node p : prop.children()) {
                    if (p.type() != pugi::node_element) continue;
                    QName q = qualified(p);
                    DavProperty property;
                    property.ns = q.ns;
                    property.name = q.local;
                    property.status = status;
                    property.statusLine = statusLine;
                    for (pugi::xml_node c : p.children()) {
                        if (c.type() != pugi::node_element) continue;
                        property.hasChildElements = true;
                        if (q.ns == kDav && q.local == "resourcetype" && is(c, "collection") &&
                            status >= 200 && status <= 299)
                            entry.collection = true;
                    }
                    if (property.hasChildElements) {
                        std::ostringstream xml;
                        for (pugi::xml_node c : p.children()) c.print(xml, "", pugi::format_raw);
                        property.value = xml.str();
                    } else {
                        property.value = textOf(p);
                    }
                    entry.properties.push_back(std::move(property));
                }
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace platform::netkit
