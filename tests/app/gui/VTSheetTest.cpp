/*
 * Checks which windows a sheet blocks by sending real mouse clicks through the window system and
 * counting those that arrive. A main window gets a wizard sheet, the wizard gets a settings sheet,
 * and the two are then closed from the top down. After each change the affected buttons are
 * clicked again, where 0 means blocked and 1 means usable.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest/QtTest>

#include "VTSheet.h"

namespace {

// A window with one button that counts its clicks.
struct Counted {
    // The window owns the button, and the connection captures this, so a Counted must stay where
    // it was built.
    explicit Counted(QWidget* window) : button(new QPushButton("Press", window)) {
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    }
    // Clicks as a user does, through the window system, so modality applies.
    int click() {
        const int before = clicks;
        // The native handle exists once the window has been shown, so click() must come after
        // that.
        QWindow* handle = button->window()->windowHandle();
        QTest::mouseClick(handle, Qt::LeftButton, {}, button->mapTo(button->window(), button->rect().center()));
        return clicks - before;
    }
    QPushButton* button;
    int clicks = 0;
};

TEST(VTSheet, SheetsStackAndBlockOnlyTheWindowsBelowThem) {
    QWidget main, other;
    Counted mainButton(&main), otherButton(&other);
    for (QWidget* w : {&main, &other}) {
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    auto* wizard = new QDialog;
    Counted wizardButton(wizard);
    VTSheet::present(wizard, &main);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
    EXPECT_EQ(mainButton.click(), 0);
    EXPECT_EQ(otherButton.click(), 1);  // another window stays usable
    EXPECT_EQ(wizardButton.click(), 1);

    auto* settings = new QDialog;
    Counted settingsButton(settings);
    VTSheet::present(settings, wizard);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_EQ(wizardButton.click(), 0);
    EXPECT_EQ(mainButton.click(), 0);
    EXPECT_EQ(settingsButton.click(), 1);

    settings->accept();
    // Closing the upper sheet frees the wizard alone; the main window stays blocked until the
    // wizard closes too.
    EXPECT_EQ(wizardButton.click(), 1);
    EXPECT_EQ(mainButton.click(), 0);
    wizard->reject();
    EXPECT_EQ(mainButton.click(), 1);
}

}  // namespace
