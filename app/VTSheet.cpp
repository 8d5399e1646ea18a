/*
 * Makes a dialog a window-modal child of the given window and opens it.
 */
#include "VTSheet.h"

#include <QDialog>

void VTSheet::present(QDialog* sheet, QWidget* window) {
    // The one-argument setParent would clear the window flags and embed the dialog in the window.
    sheet->setParent(window, sheet->windowFlags() | Qt::Dialog);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}
