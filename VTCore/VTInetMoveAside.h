// Replacing an existing item where the service will not rename onto it: the item in the
// way goes aside under another name, the source takes its name, then the aside item is
// removed.
//
// Should the rename fail, the aside item goes back to its name and the rename's failure
// is passed on; a failure on the way back goes to moveBackFailed (for the log) and the
// rename's failure still stands. Should the removal of the aside item fail,
// removalFailed decides: true keeps the replacement (the aside item stays where it is);
// false undoes it: undoRename gives the source its own name back, the aside item goes
// back, and the removal's failure is passed on.
//
// Each step fails by throwing. The back ends supply their own requests, aside names and
// log lines; the order of the steps and what happens on failure are the same for all.
#pragma once

#include <exception>
#include <functional>
#include <string>

class VTInetMoveAside {
public:
    using Step = std::function<void()>;
    using Move = std::function<void(const std::string& from, const std::string& to)>;
    using Remove = std::function<void(const std::string& path)>;

    Step moveAside;    // the item in the way takes the aside name
    Step rename;       // the source takes the destination's name
    Step moveBack;     // the aside item takes the destination's name again
    Step removeAside;  // the aside item is removed
    Step undoRename;   // the source takes its own name again (needed when removalFailed can answer false)
    std::function<void(const std::exception&)> moveBackFailed;
    std::function<bool(const std::exception&)> removalFailed;  // unset: the replacement stands

    // The steps for a service that moves and removes items by path: "to" waits at "aside"
    // while "from" takes its name.
    static VTInetMoveAside byPath(const std::string& from, const std::string& to, const std::string& aside, Move move,
                                  Remove remove);

    void run() const;

private:
    void goBack(bool undoFirst) const;
};
