// The FTP back end: sites of server types 0 (FTP) and 2 (FTP over TLS).
//
// The back end drives one FTP component of the network kit (VTInetEngineFTP, or
// VTInetEngineFTPS for type 2), which passes its events on to the back end. The
// operation template hands every hook the same text as raw and as encoded server path:
// the profile's remote folder joined with the volume path. At every sign-in the profile's
// remote folder is rebuilt on the home folder the server reports, so server paths are
// absolute.
//
// Listings: a machine listing (MLSD) when the server lists MLST in its FEAT reply and the
// profile allows it, else LIST with the profile's arguments. Machine-listing entries come
// from the data connection only; a name is everything after the first blank of the line,
// byte for byte. A link is asked about with MLST of its full path: its target is the text
// after "slink:" when the server gives one, else the path MLST reports when that differs
// from the link's own; otherwise the link is shown as what MLST describes. Entries named
// "", ".", "..", or holding "/" or NUL are skipped.
//
// Properties: MLST of the item, or a scan of the parent's LIST. An item the server does
// not have (MLST 550, no matching entry) answers 0 with no record; any other failure
// answers 1210.
//
// One thread at a time, like every engine; interrupt() of the component alone may come
// from another thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VTInet.h"
#include "VTInetEngine.h"
#include "platform/netkit/FtpComponent.h"

class VTInetFTP;

// The kit's FTP component with its events passed on to the owning back end
// (VTInetEngine.h).
class VTInetEngineFTP : public VTInetEngine<platform::netkit::FtpComponent, VTInetFTP> {
public:
    explicit VTInetEngineFTP(VTInetFTP* parent) : VTInetEngine(parent) {}

    // UTF-8 while the owner's bFeatCanUTF8 is set, else Windows code page 1252.
    int codePage() const override;
};

// The same component over TLS; the server's certificate is checked by the kit against
// the trusted authorities.
class VTInetEngineFTPS : public VTInetEngineFTP {
public:
    using VTInetEngineFTP::VTInetEngineFTP;
};

class VTInetFTP : public VTInet {
public:
    explicit VTInetFTP(std::shared_ptr<VTSiteParams> params);
    ~VTInetFTP() override;

    // The component this back end drives.
    VTInetEngineFTP& getEngine() { return *engine; }

    // The server's home folder as reported after the last sign-in ("" until then).
    std::string strHomeDir;

    // Server features from the FEAT reply (kept across connections of this back end), and
    // the state of the request in progress.
    bool bFtpFeatCanMLST = false, bFtpFeatCanMLSD = false, bFtpFeatCanSIZE = false, bFtpFeatCanDQTA = false;
    bool bFtpFeatCanMDTM = false, bFtpFeatCanMFMT = false, bFtpFeatCanMFCT = false;
    bool bFtpIsInFEAT = false, bFtpDidDoFEAT = false, bFtpIsInMLSD = false, bFtpIsInMLST = false;

    // No retry when the base rule says no, when the last reply code is above 400, or for
    // a failed property request whose sub-error holds "550 ".
    bool inetShouldRetryEx(uint64_t result) override;
    // The component's last reply, and its first three characters as a number (0 when the
    // reply is shorter).
    std::string inetLastReply() override;
    int GetLastReplyCode() override;

    // Events of the component.
    void onPITrail(int direction, const std::string& text);
    void onDirList(const std::string& entry, const std::string& fileName, bool isDir, int64_t size,
                   const std::string& timeText);

    // The attributes a machine-listing fact list gives ("type=file;size=12;modify=...;"),
    // whether the facts describe a link, and the link's target when "slink:" names one.
    static platform::Dict attributesFromFacts(const std::string& facts, bool* isLink, std::string* linkTarget);
    // The date of a LIST line's time text ("Jan 02 2015", "Jan 02 03:04", "01-02-15 03:04AM"),
    // in the local zone; a time without a year is in the last twelve months.
    static std::optional<platform::Date> dateOfListTime(const std::string& text);
    // A child's path: the folder's path and the name with one "/" between them.
    static std::string childPath(const std::string& folder, const std::string& name);

    // Tests only: a PEM file of the authorities that TLS connections trust instead of the
    // system's. Certificate checking itself is never switched off.
    static void setTrustedAuthoritiesFileForTesting(const std::string& pemFile);

protected:
    uint64_t inetConnectEx() override;
    uint64_t inetDisconnectEx() override;
    uint64_t inetDirectoryEx() override;
    uint64_t inetUploadEx() override;
    uint64_t inetDownloadEx() override;
    uint64_t inetCreateDirectoryEx() override;
    uint64_t inetRemoveDirectoryEx() override;
    uint64_t inetDeleteFileEx() override;
    uint64_t inetRenameEx() override;
    uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) override;
    uint64_t inetSetPropertiesEx(const platform::Dict& attributes) override;

    // The component's error number becomes the sub-error number.
    void inetHookFailed(const std::exception& e) override;

    bool componentConnected() const override;
    void componentInterrupt() override;

private:
    struct ListEntry {
        std::string entry, fileName, timeText;
        bool isDir = false;
        int64_t size = 0;
    };
    // One machine-listing entry becomes a record of the listing.
    void addMachineEntry(const std::string& line);
    // The record of a LIST entry, or none for an entry that is skipped; *name receives
    // the entry's name, *target its link target.
    VTFileSystemObjectPtr recordOfListEntry(const ListEntry& e, const std::string& folderVolume,
                                            const std::string& folderLocal, const std::string& folderRemote,
                                            std::string* name, std::optional<std::string>* target);
    // Marks a record precomposed and records the server's spelling when its name is NFC
    // and differs from its NFD form.
    void notePrecomposed(const VTFileSystemObjectPtr& record, const std::string& name);
    // The anonymous password of the product settings.
    static std::string anonymousPassword();

    std::unique_ptr<VTInetEngineFTP> engine;
    // The entries of a classic listing in progress.
    std::vector<ListEntry> classicEntries_;
    // Links of the machine listing in progress, with the target "slink:" gave.
    std::vector<std::pair<VTFileSystemObjectPtr, std::string>> links_;
};
