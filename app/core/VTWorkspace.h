// Opens addresses, files and folders with the desktop's default applications. The
// application installs the desktop's form; tests install a recorder.
#pragma once

#include <memory>
#include <string>

class VTWorkspace {
public:
    virtual ~VTWorkspace() = default;

    // Opens a web address in the default browser; false when it was not opened. Callers
    // go through openWebURL, which lets only http and https addresses through.
    virtual bool openURL(const std::string& url) = 0;
    // Opens a local file with its default application.
    virtual bool openFile(const std::string& path) = 0;
    // Shows a folder in the file manager.
    virtual bool revealFolder(const std::string& path) = 0;

    // True for an absolute http or https address with a host and no blanks or control
    // characters.
    static bool isWebURL(const std::string& url);
    // Opens the address when isWebURL accepts it; false otherwise, without opening.
    static bool openWebURL(const std::string& url);

    // The installed workspace (one that opens nothing until the application installs
    // its own); null restores that default.
    static std::shared_ptr<VTWorkspace> shared();
    static void setShared(std::shared_ptr<VTWorkspace> workspace);
};
