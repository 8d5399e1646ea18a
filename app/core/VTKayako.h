// The help-desk client: files a support ticket with the maker's help desk (Kayako's REST
// API) and attaches the site's log files as one zip archive, encrypted with the
// attachment password.
//
// Every request is a form post to the help desk's API address, signed with the API key,
// a random salt and Base64(HMAC-SHA256(secret key, salt)). The address, the API key, the
// secret key and the attachment password are settings of the deployment (Info.plist:
// HelpDeskAPIURL, HelpDeskAPIKey, HelpDeskSecretKey, HelpDeskAttachmentPassword); none
// is built in. The address has to be https, or http on a loopback address.
//
// Neither the API key, the secret key, the attachment password nor the attachment's
// contents are ever logged; the help desk's replies are (the ticket's at the debug level).
//
// A client is made for one submission, on one thread; inetCancel may be called from
// another to stop the request in progress. It has no site profile: it uses the engine's
// error record and cancel request only, never the engine's file operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VTInet.h"
#include "platform/netkit/HttpComponent.h"

class VTKayako;

// The REST component of the client; its events go to the system log only.
class VTKayakoEngine : public platform::netkit::HttpComponent {
public:
    void onConnected(int statusCode, const std::string& description) override;
    void onConnectionStatus(const std::string& connectionEvent, int statusCode,
                            const std::string& description) override;
    void onDisconnected(int statusCode, const std::string& description) override;
    void onStatus(const std::string& httpVersion, int statusCode, const std::string& description) override;
};

class VTKayako : public VTInet {
public:
    struct Settings {
        std::string apiURL;     // the service's API script, ".../api/index.php"
        std::string apiKey;     // a GUID
        std::string secretKey;  // the HMAC key (its UTF-8 bytes)
    };
    // The deployment's settings (Info.plist).
    static Settings deploymentSettings();
    // The deployment's attachment password, or "" when it has none.
    static std::string attachmentPassword();
    // Whether the help desk can be reached with these settings: address, API key and
    // secret key are all set.
    static bool isConfigured(const Settings& settings);

    explicit VTKayako(Settings settings = deploymentSettings());
    ~VTKayako() override;

    // A random number from 0 to 99999, from the system's cryptographic random source.
    static unsigned long GenerateSalt();
    // The salt's signature: Base64 of HMAC-SHA256 with the secret key, percent-escaped
    // ("+", "/" and "=" become "%2B", "%2F" and "%3D").
    std::string GenerateSignatureUsingSalt(unsigned long salt) const;

    // The ticket texts as sent: trimmed of blanks; an empty subject becomes "Vantora
    // Ticket - Autosubmit", an empty name the e-mail address, empty contents "no details
    // supplied".
    struct TicketText {
        std::string name, email, subject, contents;
    };
    static TicketText ticketText(const std::string& name, const std::string& email, const std::string& subject,
                                 const std::string& contents);

    // Creates the ticket and, when attachment paths are given (an empty list too), posts
    // the archive "~/VantoraSupportFiles_TicketID_<id>.zip" of them (mode 0600; each
    // entry encrypted when encryptAttachments is on and the password is not empty). A
    // listed file that cannot be read is left out of the archive and named in the
    // ticket's contents. True when the ticket was created and its archive made; on false
    // the error record holds 1216 (VT_E_INET_SUBMIT), the component's error number and
    // the failure's description.
    bool kayakoTicketSubmit(const std::string& customerName, const std::string& customerEmail,
                            const std::string& ticketSubject, const std::string& ticketContents, int departmentID,
                            const std::vector<std::string>* ticketAttachments, bool encryptAttachments,
                            const std::string& encryptPassword);
    // Posts the file as an attachment of the ticket's post. Always true: a failure is
    // written to the system log only.
    bool kayakoTicketPostAttach(int ticketId, int ticketPostId, const std::string& localFileName);

    // What the last submission learnt: the ticket's ids (0 when the reply had none) and
    // the archive's path (empty when none was made).
    int lastTicketId() const { return ticketId_; }
    int lastTicketPostId() const { return ticketPostId_; }
    const std::string& lastArchivePath() const { return archivePath_; }
    // Whether the last submission's archive reached the help desk.
    bool lastAttachmentPosted() const { return attachmentPosted_; }

    std::string description() const override { return "VTKayako"; }

protected:
    bool componentConnected() const override;
    void componentInterrupt() override;

private:
    // Posts a signed form (the route and the fields after the signature) and answers
    // the reply. Throws NetkitError.
    std::string postSigned(const std::string& route, const std::string& fields);
    void fail(int subError, const std::string& text);
    // Reads the ticket id and post id from the reply; 0 for those it lacks.
    void readTicketReply(const std::string& reply);
    // kayakoTicketPostAttach, answering whether the help desk took the file.
    bool kayakoTicketPostAttachChecked(int ticketId, int ticketPostId, const std::string& localFileName);
    // Writes the archive with mode 0600, replacing a file of that name.
    static void writePrivateFile(const std::string& path, const std::string& bytes);

    Settings settings_;
    std::unique_ptr<VTKayakoEngine> engine_;
    int ticketId_ = 0;
    int ticketPostId_ = 0;
    std::string archivePath_;
    bool attachmentPosted_ = false;
};
