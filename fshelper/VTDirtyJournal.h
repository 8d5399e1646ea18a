// The journal of local copies whose changes have not reached the server yet.
//
// A copy is dirty from the moment a handle writes to it (or creates it, or changes its
// size) until an upload of it succeeds. The path is recorded before the copy changes:
// a change whose entry cannot be stored is refused, so that no changed copy ever looks
// clean (a clean copy may be downloaded over). Dirty copies are never deleted, purged,
// expired or overwritten by a download. The journal is a file beside the site's cache folder
// ("<Cache>/<unique id>.dirty", volume paths ended by NUL), replaced whole on every
// change, so it survives the helper: the next start uploads what is left in it.
//
// Its lock is a leaf: no other lock is taken while it is held.
#pragma once

#include <mutex>
#include <set>
#include <string>

class VTDirtyJournal {
public:
    // An empty journal kept in memory only (no file).
    VTDirtyJournal() = default;
    // The journal stored in the file given; what the file holds is read now.
    explicit VTDirtyJournal(std::string file);

    // Answers 0, or the errno with which the journal could not be stored: then the path
    // is not recorded (in memory either), and the change it was to announce must not be
    // made.
    int markDirty(const std::string& volumePath);
    void markClean(const std::string& volumePath);
    bool isDirty(const std::string& volumePath) const;
    // True when the path or anything below it is dirty.
    bool isDirtyBelow(const std::string& volumePath) const;
    // Moves the entries of a renamed item (and of everything below a renamed folder).
    void renamePath(const std::string& from, const std::string& to);
    std::set<std::string> allDirty() const;
    const std::string& file() const { return file_; }

private:
    // Answers 0, or the errno of the failure (logged).
    int saveLocked() const;

    std::string file_;
    mutable std::mutex lock_;
    std::set<std::string> paths_;
};
