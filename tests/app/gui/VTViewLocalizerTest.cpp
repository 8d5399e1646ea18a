/*
 * Checks that VTViewLocalizer replaces the fixed texts of a widget tree and of a menu with German
 * ones and leaves editable text alone. Each test first puts a GermanBundle in place as the main
 * bundle, builds its widgets with the table's keys as texts, runs the localizer and reads the
 * texts back. The main bundle is shared by the whole process, so GermanBundle takes it out again
 * when the test ends.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "VTViewLocalizer.h"
#include "platform/foundation/Bundle.h"
#include "support/TempDir.h"

namespace {

// A bundle whose German table translates the texts of the test's widgets.
class GermanBundle {
public:
    GermanBundle() {
        std::filesystem::create_directories(dir_.file("de.lproj"));
        // The stream is a temporary that closes at the end of this statement, so the table is
        // written out before the Bundle is made on the folder.
        std::ofstream(dir_.file("de.lproj/Localizable.strings"))
            << "\"Server name\" = \"Servername\";\n\"Connect\" = \"Verbinden\";\n\"Upload\" = \"Hochladen\";\n"
               "\"Download\" = \"Herunterladen\";\n\"VTSTR_BUCKET\" = \"Eimer\";\n\"Options\" = \"Optionen\";\n"
               "\"File\" = \"Datei\";\n\"Quit\" = \"Beenden\";\n\"Recent\" = \"Zuletzt\";\n";
        platform::Bundle::setMainForTesting(
            std::make_shared<const platform::Bundle>(dir_.path(), std::vector<std::string>{"de", "en"}));
    }
    // This body runs before dir_ is destroyed, so the main bundle is replaced before its folder
    // goes away.
    ~GermanBundle() { platform::Bundle::setMainForTesting(nullptr); }

private:
    vttest::TempDir dir_;
};

TEST(VTViewLocalizer, TranslatesFixedTextsAndNeverWhatTheUserTyped) {
    GermanBundle german;
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* group = new QGroupBox("Options", &root);
    auto* inner = new QVBoxLayout(group);
    auto* label = new QLabel("Server name", group);
    auto* button = new QPushButton("Connect", group);
    auto* fixed = new QComboBox(group);
    fixed->addItems({"Upload", "Download"});
    fixed->setCurrentIndex(1);
    auto* bucket = new QComboBox(group);  // an editable combo holding a bucket name that is a key
    bucket->setEditable(true);
    bucket->addItems({"VTSTR_BUCKET", "Upload"});
    bucket->setCurrentIndex(0);
    auto* typed = new QComboBox(group);  // nothing selected, a name typed
    typed->setEditable(true);
    typed->setCurrentIndex(-1);
    typed->setEditText("VTSTR_BUCKET");
    auto* field = new QLineEdit("Connect", group);
    // The element type is spelled out because the pointers differ in type and a plain braced list
    // would not deduce one.
    for (QWidget* w : std::initializer_list<QWidget*>{label, button, fixed, bucket, typed, field}) inner->addWidget(w);
    layout->addWidget(group);

    for (int run = 0; run < 2; ++run) {  // a second run changes nothing
        VTViewLocalizer::LocalizeViewTree(&root);
        EXPECT_EQ(group->title(), "Optionen");
        EXPECT_EQ(label->text(), "Servername");
        EXPECT_EQ(button->text(), "Verbinden");
        EXPECT_EQ(fixed->itemText(0), "Hochladen");
        EXPECT_EQ(fixed->itemText(1), "Herunterladen");
        EXPECT_EQ(fixed->currentIndex(), 1);
        EXPECT_EQ(bucket->currentText(), "VTSTR_BUCKET");
        // "Upload" has a translation, as the fixed combo shows, but the items of an editable combo
        // keep their text.
        EXPECT_EQ(bucket->itemText(1), "Upload");
        EXPECT_EQ(typed->currentText(), "VTSTR_BUCKET");
        EXPECT_EQ(field->text(), "Connect");
    }
}

TEST(VTViewLocalizer, MenusAreTranslatedDepthFirst) {
    GermanBundle german;
    QMenu file("File");
    QMenu* recent = file.addMenu("Recent");
    recent->addAction("Connect");
    file.addSeparator();
    file.addAction("Quit");
    VTViewLocalizer::fixupMenu(&file);
    VTViewLocalizer::fixupMenu(static_cast<QMenu*>(nullptr));
    EXPECT_EQ(file.title(), "Datei");
    EXPECT_EQ(recent->title(), "Zuletzt");
    EXPECT_EQ(recent->actions().at(0)->text(), "Verbinden");
    // The submenu is action 0 and the separator action 1, so "Quit" is found at 2.
    EXPECT_EQ(file.actions().at(2)->text(), "Beenden");
}

}  // namespace
