// The network kit's multipart upload component over TLS driven for a back end: a form
// with variables and the cache file, streamed from disk. Every event reaches pParent,
// the back end that made it.
#pragma once

#include "VTInetEngine.h"
#include "platform/netkit/MultipartUpload.h"

class VTInetEngineWebUploadS : public VTInetEngine<platform::netkit::MultipartUpload, VTInet> {
public:
    explicit VTInetEngineWebUploadS(VTInet* parent) : VTInetEngine(parent) { setUseTls(true); }
};
