/*
 * Takes focus by Tab as well as by mouse click.
 */
#include "VTButton.h"

VTButton::VTButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::StrongFocus);
}
