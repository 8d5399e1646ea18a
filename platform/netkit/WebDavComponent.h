// The WebDAV component of the network kit: the HTTP component plus the WebDAV methods.
//
// A multistatus reply (207) is parsed with its XML namespaces resolved, and each
// <response> element is handed on as one DavEntry through onDirList, in the order of the
// reply, while the blocking call runs. XML entities and character references are decoded
// once: href and property values arrive as plain text (an href stays percent-encoded, as
// the server wrote it), whole, also past a decoded NUL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/netkit/HttpComponent.h"

namespace platform::netkit {

// Depth header value "infinity".
inline constexpr int kDepthInfinity = -1;

// A property name: namespace URI and local name.
struct DavPropertyName {
    std::string ns = "DAV:";
    std::string name;
};

// One property of a multistatus entry.
struct DavProperty {
    std::string ns;     // namespace URI ("DAV:" for the DAV properties); "" for none
    std::string name;   // local name, e.g. "getcontentlength"
    // Text-only content: the text, entities decoded. Content with child elements (e.g.
    // resourcetype's <D:collection/>): those elements as XML text, as written by the
    // server's prefixes. Empty for an empty element or a property-name reply.
    std::string value;
    bool hasChildElements = false;
    int status = 0;          // code of the enclosing propstat's status line (200, 404, ...)
    std::string statusLine;  // that status line, e.g. "HTTP/1.1 200 OK"

    bool ok() const { return status >= 200 && status <= 299; }
};

// One <response> of a multistatus reply.
struct DavEntry {
    std::string href;        // the first <href>, as sent (percent-encoded), entities decoded
    int status = 0;          // code of the response's own <status>, 0 when it has none
    std::string statusLine;  // that status line
    std::vector<DavProperty> properties;  // every property of every propstat, in order
    bool collection = false;  // a 2xx DAV:resourcetype holds a DAV:collection element

    // The first property with this name (and namespace) whose propstat status is 2xx;
    // nullptr when there is none.
    const DavProperty* find(const std::string& name, const std::string& ns = "DAV:") const;
    // True when a 2xx DAV:resourcetype contains a DAV:collection element.
    bool isCollection() const;
};

// What a PROPFIND asks for.
enum class PropfindKind {
    PropertyNames,    // <propname/>: names only, values empty
    NamedProperties,  // <prop> with the given names
    AllProperties,    // <allprop/>
};

// One instruction of a PROPPATCH.
struct DavPropertyChange {
    enum class Op { Set, Remove };
    Op op = Op::Set;
    DavPropertyName property;
    std::string value;  // plain text for Set; escaped for XML by the component
};

// The entries of a multistatus reply body, in the order of the reply. Throws NetkitError
// (kErrBadReply) when the body is not well-formed XML or not a DAV: multistatus. Any
// bytes may come in: a bad body answers the error, never more.
std::vector<DavEntry> parseMultistatus(std::string_view body);

class WebDavComponent : public HttpComponent {
public:
    WebDavComponent();
    ~WebDavComponent() override;

    // One entry of a multistatus reply (PROPFIND, PROPPATCH, and the 207 replies of
    // DELETE and MOVE).
    virtual void onDirList(const DavEntry& entry) { (void)entry; }

    // Depth header of propfind(url, kind, names): 0, 1 or kDepthInfinity. Default 1.
    int depth() const;
    void setDepth(int depth);

    // PROPFIND with the Depth property. names is used by NamedProperties only; the request
    // body declares "DAV:" as the default namespace and gives other namespaces prefixes.
    // A 207 reply is parsed and delivered through onDirList; a reply that is not
    // well-formed multistatus throws kErrBadReply; a failure status throws kErrHttpStatus.
    void propfind(const std::string& url, PropfindKind kind,
                  const std::vector<DavPropertyName>& names = {});
    // The same with an explicit depth (also stored in the Depth property).
    void propfind(const std::string& url, int depth, PropfindKind kind,
                  const std::vector<DavPropertyName>& names = {});
    // PROPPATCH with the changes in order. The reply's entries go through onDirList; a
    // property whose status is not 2xx throws kErrDavStatus.
    void proppatch(const std::string& url, const std::vector<DavPropertyChange>& changes);
    // MKCOL.
    void mkcol(const std::string& url);
    // MOVE with "Destination: to" (to is an absolute URL) and "Overwrite: T" or "F".
    // A 207 reply (some member failed) throws kErrDavStatus after delivering its entries.
    void moveResource(const std::string& from, const std::string& to, bool overwrite);
    // DELETE. A 207 reply throws kErrDavStatus after delivering its entries.
    void deleteResource(const std::string& url);
    // GET into localFile (as HttpComponent::get).
    void getResource(const std::string& url, const std::string& localFile);
    // PUT from localFile (as HttpComponent::put).
    void putResource(const std::string& url, const std::string& localFile);
    // OPTIONS; the answer's Allow and DAV headers are in replyHeaders().
    void options(const std::string& url);

private:
    // parseMultistatus of the last reply body; failures go through fail().
    std::vector<DavEntry> replyEntries();
    void deliverMultistatus(bool listing);
    int depth_ = 1;
};

}  // namespace platform::netkit
