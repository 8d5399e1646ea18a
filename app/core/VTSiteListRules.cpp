/*
 * Works out button states, sign-in state and address text from a selection or a profile alone.
 * Nothing is kept between calls and no profile is changed. A site that awaitsSignIn reports as
 * waiting matches the OneAwaitingSignIn selection, for which buttonStates withholds Connect.
 */
#include "VTSiteListRules.h"

#include <algorithm>
#include <cctype>

#include "VTSiteParams.h"

VTSiteListRules::Buttons VTSiteListRules::buttonStates(Selection selection, bool mounted, bool locked) {
    Buttons b;
    b.import = selection == Selection::None;
    // Import was settled above and survives the lock; with a row selected, a locked window
    // therefore gets no button at all.
    if (locked) return b;
    b.add = true;
    switch (selection) {
        case Selection::None: break;
        case Selection::Several: b.del = b.exportSite = true; break;
        case Selection::One:
        case Selection::OneNotLoaded:
        case Selection::OneAwaitingSignIn:
            b.del = b.edit = b.exportSite = b.diagnostics = true;
            // A profile that does not load cannot tell its mount state: Connect reports
            // why. A site waiting for sign-in cannot be connected until it has signed in.
            b.connect = selection == Selection::OneNotLoaded || (selection == Selection::One && !mounted);
            b.disconnect = selection != Selection::OneNotLoaded && mounted;
            break;
    }
    return b;
}

bool VTSiteListRules::isCloudSite(const VTSiteParams& site) {
    return site.isServerBox() || site.isServerSkyDrive() || site.isServerSkyDrivePro() || site.isServerGDrive() ||
           site.isServerDropBox();
}

bool VTSiteListRules::awaitsSignIn(const VTSiteParams& site) {
    if (!isCloudSite(site)) return false;
    const std::string user = site.strSiteUsername();
    // A lone "|" is the token separator with nothing on either side.
    return user.empty() || user == "|";
}

std::string VTSiteListRules::addressText(const VTSiteParams& site) {
    std::string protocol = site.GetProtocolName(true);
    std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string path = site.strSiteHostNameOrIP;
    std::string folder = site.strSiteRemoteDir();
    while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    // Host "h.example/" and folder "//a/b/" give "h.example/a/b"; a folder of slashes only is
    // empty by now and adds nothing.
    if (!folder.empty()) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        path += "/" + folder;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return protocol + "://" + path;
}
