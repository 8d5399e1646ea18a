// Product-wide settings and folders.
//
// Folders follow the desktop's base-directory rules: the application-support folder is
// $XDG_DATA_HOME (default ~/.local/share) and the logs folder $XDG_STATE_HOME (default
// ~/.local/state), each followed by the company and product names. A process running as
// root works for the user who started it ($SUDO_USER), else for the first logged-in
// user, else for itself.
//
// The product settings file defaults.pList is read on every query and replaced whole on
// every change; keys this program does not know survive each change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "VTErrorHandler.h"
#include "platform/foundation/Value.h"

class VTSystemParams : public VTErrorHandler {
public:
    VTSystemParams();

    static VTSystemParams* GetSystemParams();

    // Bundle information with built-in defaults.
    static platform::Value GetBundleObject(const std::string& key, const platform::Value& def);
    static std::string GetCompanyNameShort();
    static std::string GetProductNameShort();
    static std::string GetProductNameLong();
    static std::optional<std::string> GetProductSupportURL();

    // The settings file.
    static platform::Value initUserDefaultsDictionary();
    static std::string GetUserDefaultsFile();
    // Null when the file cannot be read or the key is absent.
    static platform::Value GetUserDefaultsValue(const std::string& key);
    static platform::Value SetUserDefaultsValue(const std::string& key, const platform::Value& value);
    static bool GetCloseQuitsApp();
    static bool GetRunAtStartup();
    static bool GetLoggingEnabled();
    static int GetLoggingLevel();
    static bool SetCloseQuitsApp(bool value);
    static bool SetRunAtStartup(bool value);
    static bool SetLoggingEnabled(bool value);
    static int SetLoggingLevel(int value);
    // The folder under which volumes are mounted when the setting VolumesFolder names
    // one; empty otherwise.
    static std::string GetVolumesFolder();

    // Folders.
    static std::string GetRealUserName();
    // The user's data folder (without the company name); not created here.
    static std::string GetUserDataPath();
    static std::string GetUserApplicationSupportPath();
    static std::string GetUserSiteProfilesPath();
    static std::string GetUserCachePath();
    // The user's logs folder (without the company name).
    static std::string GetUserLogsPath();
    // The user's configuration folder ($XDG_CONFIG_HOME, default ~/.config).
    static std::string GetUserConfigPath();

    // Product version.
    std::string GetProductVersionString() const;
    int GetProductVersionMajor() const;
    int GetProductVersionMinor() const;
    int GetProductVersionBuild() const;

    static std::string GetDeviceInfo();

    // Tests replace how the process learns its effective user id and who is logged in
    // (the output of "who"). Null functions restore the real ones.
    static void SetIdentityForTesting(std::function<uid_t()> euid, std::function<std::string()> who);

private:
    static int versionPart(int index);
};
