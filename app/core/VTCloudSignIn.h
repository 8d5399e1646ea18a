// The sign-in button of the site wizard and of the settings sheet, without the toolkit:
// it sets up the OAuth component for the profile's cloud service from the service
// settings, runs the sign-in in the user's browser (blocking, so the window runs it on a
// worker thread) and answers what the page's user name and password fields receive.
//
// Fields: the user name field gets "<access token>|<refresh token>"; the password field
// the authorisation text ("Bearer <access token>") for Google Drive, Dropbox and Box,
// the refresh token for OneDrive and OneDrive for Business. The page's save step splits
// them into the profile. A sign-in that fails or is cancelled changes no field.
//
// Service settings (VTInetCloud::serviceSetting), each key the service's prefix
// ("GDrive", "Dropbox", "Box", "OneDrive", "OneDriveBusiness") followed by "ClientID",
// "ClientSecret" (none for OneDrive for Business), "AuthURL", "TokenURL", "Scope"
// (Google Drive) and "RedirectPort" (the loopback port registered with the service;
// empty or 0: any free port).
//
// Lock: lock_ guards cancelled_ and active_; it is held while cancel() interrupts the
// component and never across the sign-in.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/netkit/OAuth2Component.h"

class VTInetOAuth2;

class VTCloudSignIn {
public:
    enum class Outcome { SignedIn, Cancelled, Failed };
    struct Result {
        Outcome outcome = Outcome::Failed;
        std::string userName;  // SignedIn: for the user name field
        std::string password;  // SignedIn: for the password field
        std::string error;     // Failed: why, with the service's own text when it gave one
    };

    // The prefix of the type's service settings; "" for a type without a cloud sign-in.
    static std::string settingsPrefix(int serverType);
    // Whether the button does anything: a cloud type and, for OneDrive for Business, a
    // tenant host in the host field.
    static bool canSignIn(int serverType, const std::string& hostField);
    // The component for the type, set up for the sign-in; null when canSignIn is false.
    static std::unique_ptr<VTInetOAuth2> makeComponent(int serverType, const std::string& hostField);

    VTCloudSignIn(int serverType, std::string hostField);
    ~VTCloudSignIn();
    VTCloudSignIn(const VTCloudSignIn&) = delete;
    VTCloudSignIn& operator=(const VTCloudSignIn&) = delete;

    // Tests: the browser the component opens (default: the system's).
    void setBrowserLauncher(platform::netkit::OAuth2Component::BrowserLauncher launcher) {
        launcher_ = std::move(launcher);
    }

    // Signs in; blocks until the sign-in ends. The process must allow the sign-in in the
    // browser (OAuth2Component::setInteractiveSignInAllowed, which the application sets). A failure is logged at the fatal level in
    // the exception form (no credential is in it).
    Result run();
    // Ends the sign-in in progress (or the one about to start) as cancelled. Any thread.
    void cancel();

private:
    int serverType_;
    std::string hostField_;
    platform::netkit::OAuth2Component::BrowserLauncher launcher_;
    std::mutex lock_;
    bool cancelled_ = false;
    VTInetOAuth2* active_ = nullptr;
};
