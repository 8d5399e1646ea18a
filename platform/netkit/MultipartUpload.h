// The multipart upload component of the network kit: a multipart/form-data POST of form
// variables and files, each file streamed from disk while the request goes out.
#pragma once

#include <string>
#include <vector>

#include "platform/netkit/HttpComponent.h"

namespace platform::netkit {

class MultipartUpload : public HttpComponent {
public:
    MultipartUpload();
    ~MultipartUpload() override;

    // A form variable with its value, sent in the order added.
    void addFormVar(const std::string& name, const std::string& value);
    // A file part: the contents of localFile, sent as fileName (its last path component
    // when empty).
    void addFileVar(const std::string& name, const std::string& localFile, const std::string& fileName = "",
                    const std::string& contentType = "application/octet-stream");
    // Forgets the variables and files added.
    void clearForm();

    // Sends the form to the address; the reply body lands in transferredData(). Throws
    // NetkitError (kErrLocalFile when a file cannot be read).
    void upload(const std::string& url, const std::string& method = "POST");

private:
    std::vector<FormPart> parts_;
};

}  // namespace platform::netkit
