// The component a back end drives, with its events passed on to the back end.
//
// VTInetEngine<Component, Owner> is the kit component Component whose events call the
// handler of the same name on pParent, the back end that owns it (VTInet or a subclass).
// pParent does not keep the owner alive: the owner owns the component. Events arrive on
// the thread inside the component's blocking call, so the handlers run inside a hook of
// the operation in progress.
//
// Which events are passed on depends on the component's family of events: the
// specialisation for that family overrides each of them once, for every back end whose
// component belongs to it. A component of a family that has none yet gets pParent and
// forward() only; add the family's specialisation here (one override per event that the
// engine handles) rather than forwarders in a back end. A back end subclasses its
// engine only for events it handles in its own way.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/netkit/FtpComponent.h"
#include "platform/netkit/HttpComponent.h"
#include "platform/netkit/SftpComponent.h"

class VTInet;

// The owner link that every engine class has.
template <class Component, class Owner>
class VTInetEngineLink : public Component {
public:
    template <class... Args>
    explicit VTInetEngineLink(Owner* parent, Args&&... args)
        : Component(std::forward<Args>(args)...), pParent(parent) {}

    Owner* pParent = nullptr;

protected:
    // Calls the owner's handler with the arguments; nothing without an owner.
    template <class Handler, class... Args>
    void forward(Handler handler, Args&&... args) {
        if (pParent) (pParent->*handler)(std::forward<Args>(args)...);
    }
};

template <class Component, class Owner = VTInet>
class VTInetEngine : public VTInetEngineLink<Component, Owner> {
public:
    using VTInetEngineLink<Component, Owner>::VTInetEngineLink;
};

// HTTP components (WebDAV and every HTTP-based service): all their events.
template <class Component, class Owner>
requires std::derived_from<Component, platform::netkit::HttpEvents>
class VTInetEngine<Component, Owner> : public VTInetEngineLink<Component, Owner> {
    using Link = VTInetEngineLink<Component, Owner>;

public:
    using Link::Link;

    void onConnected(int statusCode, const std::string& description) override {
        this->forward(&Owner::onConnected, statusCode, description);
    }
    void onConnectionStatus(const std::string& connectionEvent, int statusCode,
                            const std::string& description) override {
        this->forward(&Owner::onConnectionStatus, connectionEvent, statusCode, description);
    }
    void onDisconnected(int statusCode, const std::string& description) override {
        this->forward(&Owner::onDisconnected, statusCode, description);
    }
    void onError(int code, const std::string& description) override {
        this->forward(&Owner::onError, code, description);
    }
    void onHeader(const std::string& field, const std::string& value) override {
        this->forward(&Owner::onHeader, field, value);
    }
    void onSetCookie(const std::string& name, const std::string& value, const std::string& expires,
                     const std::string& domain, const std::string& path, bool secure) override {
        this->forward(&Owner::onSetCookie, name, value, expires, domain, path, secure);
    }
    void onStartTransfer(int direction) override { this->forward(&Owner::onStartTransfer, direction); }
    // Passed on without a place for a cancel answer: a transfer is cancelled through the
    // engine's interrupt.
    bool onTransfer(int direction, int64_t bytesTransferred, int percentDone, const char* data, size_t size) override {
        this->forward(&Owner::onTransfer, direction, bytesTransferred, percentDone, data, size, nullptr);
        return true;
    }
    void onEndTransfer(int direction) override { this->forward(&Owner::onEndTransfer, direction); }
    void onStatus(const std::string& httpVersion, int statusCode, const std::string& description) override {
        this->forward(&Owner::onStatus, httpVersion, statusCode, description);
    }
    void onRedirect(const std::string& location, bool& accept) override {
        this->forward(&Owner::onRedirect, location, &accept);
    }
    void onSSLServerAuthentication(const std::string& certEncoded, const std::string& certSubject,
                                   const std::string& certIssuer, const std::string& status, bool& accept) override {
        this->forward(&Owner::onSSLServerAuthentication, certEncoded, certSubject, certIssuer, status, &accept);
    }
    void onSSLStatus(const std::string& message) override { this->forward(&Owner::onSSLStatus, message); }
};

// SFTP components: all their events. Besides the base's handlers, the owner has its own
// for the listing entries, the keyboard-interactive prompts and the server's host key
// (the SFTP back end).
template <class Component, class Owner>
requires std::derived_from<Component, platform::netkit::SftpEvents>
class VTInetEngine<Component, Owner> : public VTInetEngineLink<Component, Owner> {
    using Link = VTInetEngineLink<Component, Owner>;

public:
    using Link::Link;

    void onConnected(int statusCode, const std::string& description) override {
        this->forward(&Owner::onConnected, statusCode, description);
    }
    void onConnectionStatus(const std::string& connectionEvent, int statusCode,
                            const std::string& description) override {
        this->forward(&Owner::onConnectionStatus, connectionEvent, statusCode, description);
    }
    void onDisconnected(int statusCode, const std::string& description) override {
        this->forward(&Owner::onDisconnected, statusCode, description);
    }
    void onSSHStatus(const std::string& message) override { this->forward(&Owner::onSSHStatus, message); }
    void onError(int code, const std::string& description) override {
        this->forward(&Owner::onError, code, description);
    }
    void onStartTransfer(int direction) override { this->forward(&Owner::onStartTransfer, direction); }
    // Passed on without a place for a cancel answer: a transfer is cancelled through the
    // engine's interrupt.
    bool onTransfer(int direction, int64_t bytesTransferred, int percentDone) override {
        this->forward(&Owner::onTransfer, direction, bytesTransferred, percentDone, nullptr, size_t(0), nullptr);
        return true;
    }
    void onEndTransfer(int direction) override { this->forward(&Owner::onEndTransfer, direction); }
    void onDirList(const platform::netkit::SftpFileInfo& entry) override { this->forward(&Owner::onDirList, entry); }
    void onSSHKeyboardInteractive(const std::string& name, const std::string& instructions, const std::string& prompt,
                                  std::string& response, bool echoResponse) override {
        this->forward(&Owner::onSSHKeyboardInteractive, name, instructions, prompt, response, echoResponse);
    }
    void onSSHServerAuthentication(const std::string& hostKey, const std::string& fingerprint,
                                   const std::string& keyAlgorithm, const std::string& known, bool& accept) override {
        this->forward(&Owner::onSSHServerAuthentication, hostKey, fingerprint, keyAlgorithm, known, accept);
    }
    void onSSHCustomAuth(const std::string& packet) override { this->forward(&Owner::onSSHCustomAuth, packet); }
};

// FTP components: the control connection's trail, listing entries, transfers, errors and
// TLS. The owner has onPITrail and onDirList handlers of its own.
template <class Component, class Owner>
requires std::derived_from<Component, platform::netkit::FtpComponent>
class VTInetEngine<Component, Owner> : public VTInetEngineLink<Component, Owner> {
    using Link = VTInetEngineLink<Component, Owner>;

public:
    using Link::Link;

    void onConnectionStatus(const std::string& event, int statusCode, const std::string& description) override {
        this->forward(&Owner::onConnectionStatus, event, statusCode, description);
    }
    void onPITrail(int direction, const std::string& line) override {
        this->forward(&Owner::onPITrail, direction, line);
    }
    void onDirList(const std::string& entry, const std::string& fileName, bool isDir, int64_t size,
                   const std::string& fileTime) override {
        this->forward(&Owner::onDirList, entry, fileName, isDir, size, fileTime);
    }
    void onStartTransfer(int direction) override { this->forward(&Owner::onStartTransfer, direction); }
    // Passed on without a place for a cancel answer: a transfer is cancelled through the
    // engine's interrupt.
    void onTransfer(int direction, int64_t bytesTransferred, int percentDone) override {
        this->forward(&Owner::onTransfer, direction, bytesTransferred, percentDone, nullptr, size_t{0}, nullptr);
    }
    void onEndTransfer(int direction) override { this->forward(&Owner::onEndTransfer, direction); }
    void onError(int code, const std::string& description) override {
        this->forward(&Owner::onError, code, description);
    }
    void onSSLServerAuthentication(const std::string& certEncoded, const std::string& certSubject,
                                   const std::string& certIssuer, const std::string& status, bool& accept) override {
        this->forward(&Owner::onSSLServerAuthentication, certEncoded, certSubject, certIssuer, status, &accept);
    }
    void onSSLStatus(const std::string& message) override { this->forward(&Owner::onSSLStatus, message); }
};
