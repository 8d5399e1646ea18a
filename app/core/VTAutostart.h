// The log-in entry behind "Run at Startup": a desktop entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) named like the
// application's own desktop file, which the desktop starts when the user logs in.
//
// The entry is made from the installed desktop file of the running program
// (share/applications beside its bin folder, as installed or in the build tree) so that
// its name, command and icon are those of the menu entry; the command is made to start
// this very program, without the placeholders for files. Without an installed desktop
// file a plain entry naming the running program is written.
//
// Every entry written here ends with a line "X-Vantora-Autostart-Digest=" and the SHA-256
// of the text before it. A file of that name whose digest line is missing or does not
// match (written by someone else, or changed by hand since, e.g. by the desktop's own
// start-up settings) is foreign: the caller asks the user before replacing or removing it.
#pragma once

#include <string>

namespace VTAutostart {

enum class State { Absent, Ours, Foreign };

// The desktop file's name ("com.quillantech.vantora.desktop").
std::string entryName();
// The full path of the log-in entry.
std::string entryPath();
// What lies at entryPath now.
State state();
// The text that write() puts there.
std::string entryText();
// Writes the entry (replacing any file of that name); false with the reason in error.
bool write(std::string& error);
// Removes the entry; a missing one counts as removed. False with the reason in error.
bool remove(std::string& error);

// Tests name the installed desktop file and the program (empty: the real ones).
void setSourcesForTesting(const std::string& desktopFile, const std::string& executable);

}  // namespace VTAutostart
