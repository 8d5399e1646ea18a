// The JSON component of the network kit: an HTTP component whose requests may parse
// their reply as JSON, and a reader of elements of the parsed reply by path.
//
// Paths have the form "/json/name/[3]/id": "/json" is the document's top, each further
// step an object member by name or, in square brackets, a list member counted from 1.
//
// Values: a string comes back with its JSON escapes decoded once (by the parser, and
// never again), a number as its JSON text (integers exactly, up to 2^64 - 1), a boolean
// as "true" or "false", an object or list as its JSON text. A null counts as missing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/netkit/HttpComponent.h"

namespace platform::netkit {

class JsonComponent : public HttpComponent {
public:
    JsonComponent();
    ~JsonComponent() override;

    // Sends the request (as request()) and then parses the reply body as JSON. A reply
    // that fails with a status keeps its error body parsed when it is JSON, so that the
    // caller can read the service's error element. A 2xx reply that is not JSON throws
    // kErrBadReply; one without a body leaves no document.
    void jsonRequest(const std::string& method, const std::string& url, const std::string& body = "",
                     const std::string& contentType = "");

    // Parses text as the document (replacing the one held); false when it is not JSON.
    bool parse(const std::string& text);
    // Forgets the parsed document.
    void clearDocument();
    // Whether a document is held (the last jsonRequest's reply was JSON).
    bool hasDocument() const;

    // The text of the element at the path; throws NetkitError (kErrBadReply) when there
    // is no document, the path is malformed or leads nowhere, or the element is null.
    std::string elementText(const std::string& path) const;
    // The same without throwing: nothing where elementText throws.
    std::optional<std::string> findElementText(const std::string& path) const;
    // The number of members of the list (or object) at the path; nothing when the path
    // leads nowhere or to a value that is neither.
    std::optional<size_t> elementCount(const std::string& path) const;

private:
    struct Document;
    std::unique_ptr<Document> document_;
};

}  // namespace platform::netkit
