// Opens addresses and files through the desktop (xdg-open) and shows folders in the
// file manager over D-Bus, falling back to opening the folder.
#pragma once

#include "VTWorkspace.h"

class VTDesktopWorkspace : public VTWorkspace {
public:
    bool openURL(const std::string& url) override;
    bool openFile(const std::string& path) override;
    bool revealFolder(const std::string& path) override;
};
