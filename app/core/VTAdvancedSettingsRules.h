// The rules of the site settings sheet that need no toolkit: which pages the sidebar
// lists for a mode and a server type, how the host field of the WebDAV family joins the
// host and the remote folder and splits them again, how the numbers typed on a page are
// read and refused, and the list operations of the cipher and MAC order sheet.
//
// The pages only show what these rules answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

class VTSiteParams;

class VTAdvancedSettingsRules {
public:
    enum class Mode {
        Edit,    // a saved profile, from the site list's Edit
        Wizard,  // the new profile of the site wizard, from its Advanced button
    };

    // One group of the sidebar: its name (a key of the strings table) and its pages, in
    // order. Page names are the names of the pages' interface files.
    struct Group {
        std::string name;
        std::vector<std::string> pages;
        bool operator==(const Group&) const = default;
    };
    static std::vector<Group> pageTree(Mode mode, const VTSiteParams& site);

    // ---- Host page ----

    // The WebDAV family, whose host field holds the address with its folder ("URI:").
    // A secure WebDAV site without TLS is not one of them.
    static bool hostShowsAddress(const VTSiteParams& site);
    // What the host field shows: the host name, joined with the remote folder for the
    // WebDAV family (one "/" between them, none at the end).
    static std::string hostFieldText(const VTSiteParams& site);
    // Stores the host field's text: for the WebDAV family the scheme is dropped and the
    // text split at its first "/" into host and remote folder (an empty folder without
    // one). Empty on success; otherwise the (localised) reason nothing was stored: a
    // "user:password@" before the host, or a port that is not from 1 to 65535.
    static std::string storeHostText(VTSiteParams& site, const std::string& text);

    // ---- Numbers typed on the pages ----

    // One number field: the key of its label, and the range it accepts.
    struct NumberField {
        const char* label;
        long min;
        long max;
    };
    static const NumberField kPort, kCommandTimeout, kRetryCount, kConnectionCount, kCacheFolderTimeout,
        kCacheFileTimeout, kFuseTimeout;
    // The field's text as a number: decimal digits only (blanks around them allowed),
    // inside the field's range; nothing otherwise.
    static std::optional<int> readNumber(const std::string& text, const NumberField& field);
    // The (localised) message that refuses the field's text: it names the field and its range.
    static std::string numberProblem(const NumberField& field);

    // ---- The cipher and MAC order sheet ----

    // A name ending in "_junk" is a switched-off algorithm.
    static bool isSwitchedOn(const std::string& name);
    // The name without its "_junk" mark.
    static std::string shownName(const std::string& name);
    // The name switched on (its mark removed) or off (marked once).
    static std::string switched(const std::string& name, bool on);
    // A drop of the dragged row `from` on the gap above row `to` (to may be the row
    // count, the gap below the last row): only that row moves; from above the gap it
    // ends just above the row it was dropped on. Rows outside the list change nothing.
    static void moveRow(std::vector<std::string>& names, int from, int to);
    // The built-in lists, every entry switched on.
    static std::vector<std::string> defaultList(bool macs);
    // The profile's list split at ",": an empty text is one empty row.
    static std::vector<std::string> splitList(const std::string& text);

    // ---- FTP and HTTP pages ----

    // The FTPS mode item selected when the FTPS box is ticked: the profile's mode less
    // one, or "Implicit SSL v3.0" (item 2) for a profile without TLS.
    static int ftpsModeItem(int iSiteFtpSslMode);
    // The port that a chosen FTPS mode item puts into the port field: only on a site
    // that uses its default port, "21" for the explicit modes and "990" for the implicit.
    static std::optional<std::string> portForFtpsModeItem(bool useDefaultPort, int item);
    // The HTTPS mode item selected when the HTTPS box is ticked: the profile's mode less
    // one, or "TLS v1.0" (item 1) for a profile without TLS.
    static int httpsModeItem(int iHttpSslMode);
};
