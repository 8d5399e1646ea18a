/*
 * Brings a profile file into the saved sites and pre-checks the panel's input. An import reads the
 * record, decodes its payload, fills a site from the JSON, settles a name clash with the user,
 * saves under a fresh id and then optionally reloads the site list. Nothing is stored until the
 * name is settled, so cancelling or a bad password leaves the saved sites as they were. The hook
 * and the reload callback are shared state behind one mutex; both are copied out and called
 * without it.
 */
#include "VTProfileImport.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VTErrorHandler.h"
#include "VTProfileFile.h"
#include "VTResultCodes.h"
#include "VTSiteListRules.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Text.h"

namespace {

std::mutex g_lock;
VTProfileImport::Hook g_hook;        // guarded by g_lock
std::function<void()> g_reload;      // guarded by g_lock

// The answer when the user backs out at the name question; distinct from the failure codes, and no
// failure message is shown for it.
constexpr unsigned kCancelled = 1;
constexpr std::string_view kPlistExtension = ".plist";

void showFailure(const std::string& text) {
    platform::alertPresenter()->showMessage(VTUTIL_LoadString("Import Failed"), text);
}

// Shared ending for a file that cannot be read, decoded or parsed. The exact reason goes to the
// log only; the user gets the general text about checking the password.
unsigned failImport(const std::string& path, const std::string& reason) {
    VTLogMsgError("Import Failed: %@: %@", path, reason);
    VTProfileImport::showImportFailed();
    return VT_E_NOTIMPL;
}

// The saved site whose name equals the name but for letter case, if any.
std::optional<std::string> conflictingSite(const std::string& name) {
    // Returns the saved spelling, which may differ from the one asked for: "office" finds
    // "Office".
    for (const std::string& saved : VTProfileImport::savedSiteNames())
        if (platform::text::equalsIgnoringCase(saved, name)) return saved;
    return std::nullopt;
}

enum class Conflict { Store, Overwrite, Cancel };

// Asks until the name matches no saved site or the user decides. The name found is left
// in `name`; `replaced` is the saved site that Overwrite replaces.
Conflict resolveNameConflict(std::string& name, std::string& replaced) {
    auto alerts = platform::alertPresenter();
    // Runs again after every rename, because the new name may clash too. A name without a clash
    // skips the loop and gives Store.
    while (std::optional<std::string> existing = conflictingSite(name)) {
        const std::string text =
            platform::format(VTUTIL_LoadString("A site with the name %@ already exists.  Would you like to rename or overwrite?"),
                             name);
        // The answer is an index into this list: 0 Rename, 1 Overwrite, 2 Cancel. Changing the
        // order of the buttons means changing the tests below; an answer other than 0 or 1
        // cancels.
        const int choice = alerts->askChoice(VTUTIL_LoadString("Site already exists"), text,
                                             {VTUTIL_LoadString("Rename"), VTUTIL_LoadString("Overwrite"),
                                              VTUTIL_LoadString("Cancel")},
                                             2);
        if (choice == 1) {
            // Keeps the old spelling so that importFile can delete that file after saving under
            // the new one.
            replaced = *existing;
            return Conflict::Overwrite;
        }
        if (choice != 0) return Conflict::Cancel;
        std::optional<std::string> renamed =
            alerts->askText(VTUTIL_LoadString("Enter new profile name"), VTUTIL_LoadString("New profile name:"),
                            name + "-copy", VTUTIL_LoadString("Rename"), VTUTIL_LoadString("Cancel"));
        if (!renamed) return Conflict::Cancel;
        // A blank entry leaves name unchanged, so after the message the same question comes up
        // again.
        if (renamed->empty()) {
            showFailure(VTUTIL_LoadString("New name cannot be blank."));
            continue;
        }
        name = *renamed;
    }
    return Conflict::Store;
}

unsigned importFile(const std::string& path, const std::string& password, bool reloadAfterImport) {
    std::string reason;
    std::optional<VTProfileFile::Record> record = VTProfileFile::readFile(path, &reason);
    if (!record) return failImport(path, reason);
    // Tested before the payload is decoded. A file of another format version is only logged and
    // skipped: the caller gets VT_S_OK, with nothing saved and no reload.
    if (record->header.version != VTProfileFile::kFormatVersion) {
        VTLogMsgInfo("Not imported: %@ is of format version %d", path, int(record->header.version));
        return VT_S_OK;
    }
    std::optional<std::string> text = VTProfileFile::payloadText(*record, password, &reason);
    if (!text) return failImport(path, reason);

    auto site = std::make_shared<VTSiteParams>();
    if (site->siteParamsFromJSON(text, password) != VT_S_OK) return failImport(path, site->m_strQLLastSubErrorStr());

    // Works on a copy of the name; the site takes it only once the clash is settled.
    std::string name = site->strSiteName, replaced;
    const Conflict decision = resolveNameConflict(name, replaced);
    if (decision == Conflict::Cancel) {
        VTLogMsgInfo("Import of %@ cancelled: the site %@ exists", path, name);
        return kCancelled;
    }
    site->strSiteName = name;
    // A result other than 0 is a failure. Saving comes before the replaced site is deleted, so a
    // failed save leaves the old profile in place. The deletion is limited to a differing
    // spelling, since with equal names it would remove the file just written.
    if (const uint64_t rc = VTProfileImport::saveImportedSiteProfile(*site)) {
        VTLogMsgError("Import Failed: %@: %@", path, site->m_strQLLastSubErrorStr());
        showFailure(platform::format(VTUTIL_LoadString("The imported site profile %@ could not be saved: %@"), name,
                                     site->m_strQLLastSubErrorStr()));
        return static_cast<unsigned>(rc);
    }
    // Overwriting a site whose name differs in letter case replaces its file as well.
    if (decision == Conflict::Overwrite && replaced != name) VTSiteParams::deleteSiteProfile(replaced);
    VTLogMsgSuccess("Imported site profile %@ from %@", name, path);

    if (reloadAfterImport) {
        // Copied under the lock and called after its release, so the callback may itself call
        // setSiteListReload without deadlock.
        std::function<void()> reload;
        {
            std::lock_guard<std::mutex> g(g_lock);
            reload = g_reload;
        }
        if (reload) reload();
    }
    return VT_S_OK;
}

}  // namespace

unsigned VTProfileImport::importSite(const std::string& path, const std::string& password, bool reloadAfterImport) {
    Hook hook;
    {
        std::lock_guard<std::mutex> g(g_lock);
        hook = g_hook;
    }
    // An installed hook takes the place of the whole import, and being outside the try block, its
    // exceptions reach the caller.
    if (hook) return hook(path, password, reloadAfterImport);
    VTLogMsgInfo("file = %@", path);
    // Exceptions derived from std::exception become a message and VT_E_EXCEPTION, so the caller
    // has a single way to learn of failure.
    try {
        return importFile(path, password, reloadAfterImport);
    } catch (const std::exception& e) {
        VTLogException("VTProfileImport", "importSite", __LINE__, e);
        showImportFailed();
        return VT_E_EXCEPTION;
    }
}

void VTProfileImport::setHook(Hook hook) {
    std::lock_guard<std::mutex> g(g_lock);
    g_hook = std::move(hook);
}

void VTProfileImport::setSiteListReload(std::function<void()> reload) {
    std::lock_guard<std::mutex> g(g_lock);
    g_reload = std::move(reload);
}

void VTProfileImport::showImportFailed() {
    showFailure(VTUTIL_LoadString("Could not import the profile.  Check that you entered the correct password."));
}

// A trial run of the reading half of the import: it decodes the payload and throws it away, saving
// nothing and showing no message. Name clashes are not looked at here; they come up during the
// import.
VTProfileImport::PanelCheck VTProfileImport::checkImportPanel(const std::string& path, const std::string& password) {
    std::string reason;
    std::optional<VTProfileFile::Record> record = VTProfileFile::readFile(path, &reason);
    if (!record) {
        VTLogMsgError("Import Failed: %@: %@", path, reason);
        return PanelCheck::ImportFailed;
    }
    // Accepted without a password check, because the import skips such a file before it needs one.
    if (record->header.version != VTProfileFile::kFormatVersion) return PanelCheck::Accept;
    // Tested before decoding, so that a forgotten password is told apart from a wrong one.
    if (record->isEncrypted() && password.empty()) return PanelCheck::PasswordRequired;
    if (!VTProfileFile::payloadText(*record, password, &reason)) {
        VTLogMsgError("Import Failed: %@: %@", path, reason);
        return PanelCheck::ImportFailed;
    }
    return PanelCheck::Accept;
}

uint64_t VTProfileImport::saveImportedSiteProfile(VTSiteParams& site) {
    // The passwords are fetched first, while the site still has the id they were set under; the
    // next line replaces it.
    std::string password = site.GetSitePassword(), certPassword = site.GetSiteCertPassword();
    // A fresh id is made even when a saved site is being overwritten, so the import shares no id
    // with the exported profile or with the one it replaces.
    site.strSiteGUID = VTSiteParams::CreateGUID();
    if (VTSiteListRules::isCloudSite(site)) {
        // The tokens belong to the other installation: the site signs in again here.
        site.setStrSiteUsername("");
        // Emptied rather than skipped, so the calls below store blanks for a cloud site.
        password.clear();
        certPassword.clear();
    }
    // Set again under the new id, also without a user name: a password left under the
    // old id could never be read.
    site.SetSitePassword(password);
    site.SetSiteCertPassword(certPassword);
    platform::crypto::cleanse(password.data(), password.size());
    platform::crypto::cleanse(certPassword.data(), certPassword.size());
    return site.saveParams();
}

std::vector<std::string> VTProfileImport::savedSiteNames() {
    std::vector<std::string> names;
    auto entries = platform::FileManager::shared().contentsOfDirectory(VTSiteParams::GetUserSiteProfilesPath());
    // A folder that cannot be listed counts as having no sites, so no name clash is found then.
    if (!entries) return names;
    for (const std::string& entry : *entries) {
        // Skips an entry that is nothing but the extension and keeps the subtraction below from
        // wrapping around. "Office.plist" has 12 characters, less 6 leaves a stem of 6: "Office".
        if (entry.size() <= kPlistExtension.size()) continue;
        const size_t stem = entry.size() - kPlistExtension.size();
        if (platform::text::equalsIgnoringCase(std::string_view(entry).substr(stem), kPlistExtension))
            names.push_back(entry.substr(0, stem));
    }
    return names;
}
