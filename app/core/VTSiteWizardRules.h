// The rules of the site wizard and of saving an edited profile, without a toolkit: the
// server-type rows, what each type's host page shows and needs, how the host page's
// texts become profile fields, the site-name checks, and the two ways a profile is
// written (a new site from the wizard, an edited one from the settings sheet).
//
// The widgets only show what these rules answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class VTSiteParams;

class VTSiteWizardRules {
public:
    // One row of the wizard's server-type table.
    struct ServerTypeRow {
        std::string icon;                // image resource
        std::string name;                // text shown (localised when shown)
        int servertype = 0;              // server type number
        std::optional<bool> issecure;    // a missing value counts as false
    };
    // The twelve rows, in the order shown; made once per process.
    static const std::vector<ServerTypeRow>& serverTypeRows();
    // The rows that stand for the profile's type: the rows of its type and, for FTP and
    // the two WebDAV types, of the same security (secure FTP or secure WebDAV). A profile
    // whose security no row of its type has (a WebDAV site given an https address)
    // gets the rows of its type.
    static std::vector<int> rowsForProfile(const VTSiteParams& site);

    // ---- Host page ----

    // What the host field of a type accepts: length in UTF-16 units, blanks, "/".
    struct Filter {
        int maxLength = 2147483647;
        bool allowSpaces = true;
        bool allowPath = true;
        bool operator==(const Filter&) const = default;
    };
    static Filter hostFilter(const VTSiteParams& site);
    static Filter userFilter();
    static Filter passwordFilter();
    // The site name: 40 units, blanks allowed, no "/" (it becomes a file and folder name).
    static Filter nameFilter();

    // The address typed into the host field, taken apart.
    struct HostText {
        std::string scheme;                    // before "://", lower case; empty without one
        std::string host;                      // up to the first "/", without a port
        std::optional<std::string> port;       // decimal digits, when one was given
        std::optional<std::string> remoteDir;  // from the first "/" on, when there is one
    };
    enum class HostProblem {
        None,
        UserInfo,  // "user:password@" before the host: credentials belong in their fields
        BadPort,   // a port that is not a number from 1 to 65535
    };
    // Drops everything up to and including the first "://" (keeping the scheme's name),
    // splits the rest at its first "/" into host and remote folder and a ":port" off the
    // host (an IPv6 address in brackets keeps its colons).
    static HostProblem parseHostText(const std::string& text, HostText* out);

    // What the user entered on the host page.
    struct HostPage {
        std::string host;
        std::string user;      // for the cloud types: the access token, "|" and the refresh token
        std::string password;
        bool savePassword = true;
        int securityIndex = -1;  // the item chosen in the security combo, -1 for none
        std::string bucket;      // the bucket combo's text (Amazon S3)
    };
    // Stores the host page into the profile. Empty on success; otherwise the (localised)
    // text that says why nothing was stored.
    static std::string storeHostPage(VTSiteParams& site, const HostPage& page);
    // Next (and Test and Advanced) on the host page.
    static bool hostPageComplete(const VTSiteParams& site, const HostPage& page, bool bucketSelected);
    // The bucket list and its New Bucket button.
    static bool bucketControlsEnabled(const HostPage& page);

    // The sign-in text of a cloud site: "access|refresh". Without "|" both are the whole text.
    static std::string getAccessToken(const std::string& text);
    static std::string getRefreshToken(const std::string& text);

    // The settings the host page shows: the example host of the type's placeholder, the
    // fixed host of a cloud service (empty for the others), the Amazon S3 host and the
    // page where Amazon hands out access keys. The program's bundle information may
    // set each.
    static std::string hostPlaceholder(const VTSiteParams& site);
    static std::string fixedCloudHost(int serverType);
    static std::string s3DefaultHost();
    static std::string s3AccessKeyPage();

    // ---- Name page and saving ----

    enum class SaveOutcome {
        Saved,
        Declined,  // the user did not want to replace another profile
        Refused,   // the name cannot be used, or the site is connected; said why
        Failed,    // writing failed; "VTSTR_ERRSAVINGPROFILE" was shown
    };
    // The wizard's last page: the profile, named already, is written. An existing
    // profile of that name is replaced only after the user agreed and only while it is
    // not mounted.
    static SaveOutcome saveNewSiteProfile(VTSiteParams& site);
    // The settings sheet's Save: writes the edited profile first and removes the file of
    // its old name only after that, when it is another file. Replacing another profile
    // asks first; renaming or replacing a mounted site is refused.
    static SaveOutcome saveExistingSiteProfile(VTSiteParams& edited);

    // A separate profile with the same stored values and passwords, for work on another
    // thread while the original is still edited.
    static std::shared_ptr<VTSiteParams> copyProfile(VTSiteParams& site);
};
