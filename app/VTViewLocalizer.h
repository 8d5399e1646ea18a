// Puts the running language's texts into menus and widgets. The text a widget shows
// when it is made serves as the key (VTUTIL_LoadString); a key without a translation
// shows itself, so running twice changes nothing more.
#pragma once

class QMenu;
class QMenuBar;
class QWidget;

class VTViewLocalizer {
public:
    // A menu's title and its actions' texts, every submenu depth first. Null is passed over.
    static void fixupMenu(QMenu* menu);
    static void fixupMenu(QMenuBar* menuBar);

    // The widget's children first, then the widget: button, label, group-box and tab
    // texts, and the items of a combo box of fixed choices (its selection kept). Fields
    // the user types into, editable combo boxes included, are never touched.
    static void LocalizeViewTree(QWidget* view);
};
