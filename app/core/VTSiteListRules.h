// What the site list shows and which of the main window's buttons a selection allows;
// no toolkit here, so the core tests cover every rule.
#pragma once

#include <string>

class VTSiteParams;

class VTSiteListRules {
public:
    // What the list's selection holds.
    enum class Selection {
        None,
        One,                // one row whose profile loads
        OneNotLoaded,       // one row whose profile does not load
        OneAwaitingSignIn,  // one row, a cloud site without its sign-in tokens
        Several,
    };

    struct Buttons {
        bool add = false, del = false, edit = false, exportSite = false, import = false, diagnostics = false,
             connect = false, disconnect = false;
        bool operator==(const Buttons&) const = default;
    };

    // The buttons for a selection. `mounted` is the single site's mount state (read for
    // One and OneAwaitingSignIn). The interface lock keeps every button but Import off.
    static Buttons buttonStates(Selection selection, bool mounted, bool locked);

    // Box, OneDrive, OneDrive for Business, Google Drive and Dropbox.
    static bool isCloudSite(const VTSiteParams& site);
    // A cloud site whose user name (its sign-in tokens) is empty or exactly "|".
    static bool awaitsSignIn(const VTSiteParams& site);
    // "<protocol>://<host>/<remote folder>": the protocol word for addresses in lower
    // case, the remote folder joined with one "/" and without a trailing "/".
    static std::string addressText(const VTSiteParams& site);
};
