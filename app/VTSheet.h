// A dialog shown as a sheet of a window: it blocks that window (and the windows below
// it) only, the rest of the application stays usable, and a sheet may carry a sheet of
// its own (the settings sheet over the wizard).
#pragma once

class QDialog;
class QWidget;

class VTSheet {
public:
    // Shows the sheet over the window without waiting; the sheet's finished() signal
    // says how it ended.
    static void present(QDialog* sheet, QWidget* window);
};
