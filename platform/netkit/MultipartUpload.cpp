/*
 * Collects form parts in the order added and sends them as one request. The two add methods touch
 * only parts_, so nothing about a file is checked before upload().
 */
#include "platform/netkit/MultipartUpload.h"

namespace platform::netkit {

MultipartUpload::MultipartUpload() = default;
MultipartUpload::~MultipartUpload() = default;

void MultipartUpload::addFormVar(const std::string& name, const std::string& value) {
    FormPart part;
    part.name = name;
    part.value = value;
    parts_.push_back(std::move(part));
}

void MultipartUpload::addFileVar(const std::string& name, const std::string& localFile, const std::string& fileName,
                                 const std::string& contentType) {
    FormPart part;
    part.name = name;
    part.localFile = localFile;
    part.fileName = fileName;
    part.contentType = contentType;
    parts_.push_back(std::move(part));
}

void MultipartUpload::clearForm() { parts_.clear(); }

void MultipartUpload::upload(const std::string& url, const std::string& method) {
    // An empty form is refused here, before a request is built.
    if (parts_.empty()) fail(kErrBadSetting, "The form is empty");
    Request r;
    r.method = method;
    r.url = url;
    // parts_ is left filled, so another upload() sends the same form again until clearForm().
    r.form = parts_;
    perform(r);
}

}  // namespace platform::netkit
