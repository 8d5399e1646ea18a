// The vantorafs program: serves one site profile as a mounted volume until it is
// unmounted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

class VTSiteParams;

// The program's entry point. Exit status 1 when start-up fails before the mount or when
// the mount fails; 0 once a mounted volume has been unmounted.
int VTHelperMain(int argc, char** argv);

// The value of a command-line setting written as "-name value", or nothing.
std::optional<std::string> VTHelperArgument(int argc, char** argv, const std::string& name);

// The built-in local-folder test site "LbFs".
std::shared_ptr<VTSiteParams> VTHelperBuiltInTestSite();

// The site password carried by the "-epass" argument (Base64 of the password encrypted
// with the site's unique id), or "" when it is missing or cannot be read.
std::string VTHelperPasswordFromArgument(const VTSiteParams& profile, const std::optional<std::string>& epass);

// The mount options of the profile, in their macOS form and order.
std::vector<std::string> VTHelperMountOptions(const VTSiteParams& profile);
