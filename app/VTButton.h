// A button that draws nothing but takes keyboard focus, so that the window's first focus
// lands on no visible control.
#pragma once

#include <QPushButton>

class VTButton : public QPushButton {
    Q_OBJECT

public:
    explicit VTButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override {}
};
