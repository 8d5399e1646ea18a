/*
 * Carries out a replacement as steps that throw on failure: byPath binds them to three paths, and
 * run decides which are taken back.
 */
#include "VTInetMoveAside.h"

#include <utility>

VTInetMoveAside VTInetMoveAside::byPath(const std::string& from, const std::string& to, const std::string& aside,
                                        Move move, Remove remove) {
    VTInetMoveAside steps;
    steps.moveAside = [=] { move(to, aside); };
    steps.rename = [=] { move(from, to); };
    steps.moveBack = [=] { move(aside, to); };
    steps.undoRename = [=] { move(to, from); };
    steps.removeAside = [=, remove = std::move(remove)] { remove(aside); };
    return steps;
}

void VTInetMoveAside::goBack(bool undoFirst) const {
    try {
        // If undoRename throws, moveBack is skipped, because the source still holds the
        // destination's name.
        if (undoFirst) undoRename();
        moveBack();
    } catch (const std::exception& e) {
        if (moveBackFailed) moveBackFailed(e);
    }
}

void VTInetMoveAside::run() const {
    moveAside();
    try {
        rename();
    } catch (...) {
        goBack(false);
        throw;
    }
    try {
        removeAside();
    } catch (const std::exception& e) {
        // With removalFailed unset, run returns normally although the aside item still exists.
        if (!removalFailed || removalFailed(e)) return;
        goBack(true);
        throw;
    }
}
