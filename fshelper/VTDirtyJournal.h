// The journal of local copies whose changes have not reached the server yet.
//
// A copy is dirty from the moment a handle writes to it (or creates it, or changes its
// size) until an upload of it succeeds. The path is recorded before the copy changes:
// a change whose entry cannot be stored is refused, so that no changed copy ever looks
// clean (a clean copy may be downloaded over). Dirty copies are never deleted, purged,
// expired or overwritten by a download. The journal is a file beside the site's cache folder
// ("<Cache>/<unique id>.dirty"), replaced whole on every change, so it survives the helper:
// the next start uploads what is left in it. Each entry is a volume path ended by NUL;
// when the server is to get the item's path in other bytes (a name made in another
// Unicode form than the volume path's), a field follows it: "=", that path, NUL. A file
// without such fields (as earlier helpers wrote it) reads as before.
//
// What the file holds never says less than what is in memory: an entry is stored before
// it counts, and one that goes (upload done, item removed) may stay in the file when it
// cannot be stored; such a left-over entry costs one more upload, never a change. A move
// is recorded in two steps for the same reason: the new names are added before the server
// is asked (copyPath), and the old names go once the move is done (renamePath) or the
// new ones go when it is not (forget).
//
// Each entry carries a generation in memory (not in the file), new at every change that
// is announced (markDirty, a move of the entry): an upload reads it before it sends the
// copy and marks the copy clean only when it is still the same (markCleanIf), so that a
// write that came in while the copy was sent leaves it dirty.
//
// Its lock is a leaf: no other lock is taken while it is held.
#pragma once

#include <map>
#include <cstdint>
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
    // made. `serverPath` is the path that the server is to get (the volume path's when
    // empty or equal; an entry recorded already keeps its own when empty).
    // Every call announces a change: the entry gets a new generation.
    int markDirty(const std::string& volumePath, const std::string& serverPath = {});
    void markClean(const std::string& volumePath);
    // The entry's generation (0 for one read from the file and not changed since, and for
    // a path that is not dirty).
    uint64_t generation(const std::string& volumePath) const;
    // Forgets the entry only when its generation is still the one given; true when it did
    // (or the path was not dirty).
    bool markCleanIf(const std::string& volumePath, uint64_t generation);
    bool isDirty(const std::string& volumePath) const;
    // True when the path or anything below it is dirty.
    bool isDirtyBelow(const std::string& volumePath) const;
    // The entries that a move's first step added, each with the generation it got.
    using Added = std::map<std::string, uint64_t>;
    // The first step of a move: the entries of `from` and below are recorded under `to`
    // as well (the server's path of `to` is `serverTo`), the old ones stay. Answers 0, or
    // the errno with which the journal could not be stored (nothing is recorded then);
    // `added` gets the entries that are new.
    int copyPath(const std::string& from, const std::string& to, const std::string& serverTo, Added& added);
    // Forgets what copyPath added for a move that was not made: each entry whose
    // generation is still the one it got then. An entry that a change was announced for
    // since (a write to a file open under that name) stays.
    void forget(const Added& added);
    // Moves the entries of a renamed item (and of everything below a renamed folder); the
    // entries under `to` that do not come from `from` go (the replaced item's changes go
    // with it).
    void renamePath(const std::string& from, const std::string& to);
    std::set<std::string> allDirty() const;
    // The dirty paths whose server path differs, with that path.
    std::map<std::string, std::string> serverPaths() const;
    const std::string& file() const { return file_; }

private:
    // Answers 0, or the errno of the failure (logged).
    int saveLocked() const;

    std::string file_;
    mutable std::mutex lock_;
    // Volume path -> the server's path (empty: the volume path's bytes).
    std::map<std::string, std::string> paths_;
    // Volume path -> the entry's generation (absent: 0); the last one handed out.
    std::map<std::string, uint64_t> generations_;
    uint64_t lastGeneration_ = 0;
};
