/*
 * Turns a service type and a host into a configured OAuth component, runs it to its end on the
 * calling thread and translates the outcome into a Result. settingsPrefix decides which types
 * count as cloud services, canSignIn builds on it, and makeComponent refuses whatever canSignIn
 * refuses, so run only has to test for null. While run blocks, active_ lends its component to
 * cancel, which may come from another thread.
 */
#include "VTCloudSignIn.h"

#include <cstdlib>

#include "VTErrorHandler.h"
#include "VTInetCloud.h"
#include "VTInetOAuth2.h"
#include "VTSiteParams.h"

namespace nk = platform::netkit;

std::string VTCloudSignIn::settingsPrefix(int serverType) {
    switch (serverType) {
        case VTServerTypeGDrive: return "GDrive";
        case VTServerTypeDropBox: return "Dropbox";
        case VTServerTypeBox: return "Box";
        case VTServerTypeSkyDrive: return "OneDrive";
        case VTServerTypeSkyDrivePro: return "OneDriveBusiness";
        // The empty prefix is the mark of a type without cloud sign-in; canSignIn tests for it, so
        // a new service needs its case here first.
        default: return {};
    }
}

bool VTCloudSignIn::canSignIn(int serverType, const std::string& hostField) {
    if (settingsPrefix(serverType).empty()) return false;
    return serverType != VTServerTypeSkyDrivePro || !hostField.empty();
}

std::unique_ptr<VTInetOAuth2> VTCloudSignIn::makeComponent(int serverType, const std::string& hostField) {
    if (!canSignIn(serverType, hostField)) return nullptr;
    const std::string prefix = settingsPrefix(serverType);
    // Joins prefix and key without a separator: for Box, "TokenURL" is looked up as "BoxTokenURL".
    auto setting = [&](const char* key) { return VTInetCloud::serviceSetting(prefix + key); };
    auto k = std::make_unique<VTInetOAuth2>();
    k->setClientId(setting("ClientID"));
    if (serverType != VTServerTypeSkyDrivePro) k->setClientSecret(setting("ClientSecret"));
    k->setServerAuthURL(setting("AuthURL"));
    k->setServerTokenURL(setting("TokenURL"));
    switch (serverType) {
        case VTServerTypeGDrive:
            k->setAuthorizationScope(setting("Scope"));
            // Without it Google issues no refresh token.
            k->addAuthorizationParameter("access_type", "offline");
            break;
        case VTServerTypeSkyDrive: k->setAuthorizationScope("wl.skydrive_update wl.offline_access"); break;
        case VTServerTypeSkyDrivePro:
            k->addAuthorizationParameter("resource", "https://" + hostField);
            k->addAuthorizationParameter("prompt", "login");
            break;
        default: break;
    }
    const std::string port = setting("RedirectPort");
    if (!port.empty()) k->config("WebServerPort=" + port);
    return k;
}

VTCloudSignIn::VTCloudSignIn(int serverType, std::string hostField)
    : serverType_(serverType), hostField_(std::move(hostField)) {}

VTCloudSignIn::~VTCloudSignIn() = default;

VTCloudSignIn::Result VTCloudSignIn::run() {
    Result result;
    try {
        std::unique_ptr<VTInetOAuth2> k = makeComponent(serverType_, hostField_);
        if (!k) {
            result.error = "This site does not sign in with a cloud service";
            return result;
        }
        if (launcher_) k->setBrowserLauncher(launcher_);
        {
            // The test of cancelled_ and the publishing of active_ share one locked section, so a
            // cancel either is seen here or finds the component to interrupt.
            std::lock_guard<std::mutex> g(lock_);
            if (cancelled_) {
                result.outcome = Outcome::Cancelled;
                return result;
            }
            active_ = k.get();
        }
        // Declared after k, so it is destroyed first, on return and on exception alike: active_ is
        // null before the component goes away, and cancel cannot reach a destroyed one.
        struct Leave {
            VTCloudSignIn& s;
            ~Leave() {
                std::lock_guard<std::mutex> g(s.lock_);
                s.active_ = nullptr;
            }
        } leave{*this};
        const std::string authorization = k->getAuthorization();
        {
            // A cancel can arrive when the component has already succeeded; the tokens are then
            // dropped and the fields stay empty.
            std::lock_guard<std::mutex> g(lock_);
            if (cancelled_) {
                result.outcome = Outcome::Cancelled;
                return result;
            }
        }
        result.outcome = Outcome::SignedIn;
        result.userName = k->accessToken() + "|" + k->refreshToken();
        result.password = serverType_ == VTServerTypeSkyDrive || serverType_ == VTServerTypeSkyDrivePro
                              ? k->refreshToken()
                              : authorization;
    } catch (const nk::NetkitError& e) {
        std::lock_guard<std::mutex> g(lock_);
        // Either sign of a cancel is enough, the flag or the component's own code; such an end is
        // not logged and leaves error empty.
        if (cancelled_ || e.code() == nk::kErrInterrupted) {
            result.outcome = Outcome::Cancelled;
        } else {
            VTLogException("VTAppDelegate", "onWizardOAuth:", __LINE__, e);
            result.error = e.description();
        }
    } catch (const std::exception& e) {
        VTLogException("VTAppDelegate", "onWizardOAuth:", __LINE__, e);
        result.error = e.what();
    }
    return result;
}

void VTCloudSignIn::cancel() {
    std::lock_guard<std::mutex> g(lock_);
    // The flag is never cleared, so after a cancel this object cannot sign in again; a new attempt
    // needs a new object.
    cancelled_ = true;
    if (active_) active_->interrupt();
}
