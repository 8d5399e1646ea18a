/*
 * Grabs widgets as images and compares single pixels with the expected colours, for a table view
 * that paints its own separators, selection and hover light, and for a button that paints nothing;
 * the link helpers are checked by their text and by what reaches a recording workspace. A table
 * test calls make once, which fixes the row height and waits for the window, then changes the
 * selection or sends hover events and grabs the viewport. Since the headers are hidden, row n
 * covers the lines from n * kRow to (n + 1) * kRow - 1, and the expected positions follow from
 * that.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QHoverEvent>
#include <QImage>
#include <QLabel>
#include <QStandardItemModel>
#include <QtTest/QtTest>
#include <cstdlib>
#include <memory>

#include "HoverTableView.h"
#include "VTButton.h"
#include "VTHyperlink.h"
#include "VTWorkspace.h"

namespace {

constexpr int kRow = 30;

// A tall list of rows 30 pixels high, shown, whose viewport the tests grab.
class HoverTable : public testing::Test {
protected:
    void make(const std::vector<QString>& texts) {
        model_ = std::make_unique<QStandardItemModel>(0, 1);
        for (const QString& text : texts) model_->appendRow(new QStandardItem(text));
        view_ = std::make_unique<HoverTableView>();
        view_->setModel(model_.get());
        view_->horizontalHeader()->hide();
        view_->verticalHeader()->hide();
        view_->horizontalHeader()->setStretchLastSection(true);
        // A minimum of 1 takes the style's own minimum out of play, so the rows can be 30 high
        // with any font.
        view_->verticalHeader()->setMinimumSectionSize(1);
        view_->verticalHeader()->setDefaultSectionSize(kRow);
        view_->setSelectionBehavior(QAbstractItemView::SelectRows);
        view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view_->resize(300, 400);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        hover(QEvent::HoverLeave, -1);  // wherever the pointer was left
    }
    QImage grab() { return view_->viewport()->grab().toImage(); }
    QColor base() const { return view_->palette().color(QPalette::Base); }
    // Sent straight to the viewport and handled before this returns, so hoveredRow can be read at
    // once without moving the real pointer.
    void hover(QEvent::Type type, int y) {
        QHoverEvent e(type, QPointF(50, y), QPointF(50, y), QPointF(-1, -1));
        QCoreApplication::sendEvent(view_->viewport(), &e);
    }

    // The view does not own its model. Declared first, the model is destroyed last, after the view
    // that reads it.
    std::unique_ptr<QStandardItemModel> model_;
    std::unique_ptr<HoverTableView> view_;
};

int grey(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

// Whether the pixel is the colour, within two steps in every channel.
testing::AssertionResult near(const QImage& image, int x, int y, const QColor& colour) {
    const QColor c = image.pixelColor(x, y);
    if (std::abs(c.red() - colour.red()) <= 2 && std::abs(c.green() - colour.green()) <= 2 &&
        std::abs(c.blue() - colour.blue()) <= 2)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "(" << x << ", " << y << ") is " << c.name().toStdString() << ", not "
                                       << colour.name().toStdString();
}

TEST_F(HoverTable, SeparatorsEndEveryRowAndGoOnBelowTheLastOne) {
    make({"", "", ""});
    ASSERT_EQ(view_->yPositionPastLastRow(), 3 * kRow);
    const QImage image = grab();
    const int mid = image.width() / 2;
    const QColor grey204(204, 204, 204);
    // With three rows these are 29, 59 and 89, the last line inside each row, then 120, 150, 180
    // and 360: below the rows a line sits on the multiple itself, and the first comes a whole row
    // height after 90.
    for (int y : {kRow - 1, 2 * kRow - 1, 3 * kRow - 1, 4 * kRow, 5 * kRow, 6 * kRow, 12 * kRow}) {
        SCOPED_TRACE(y);
        EXPECT_TRUE(near(image, mid, y, grey204));
        EXPECT_TRUE(near(image, 0, y, base()));  // faded out at the ends
        EXPECT_TRUE(near(image, image.width() - 1, y, base()));
        EXPECT_TRUE(near(image, mid, y + 1, base()));  // one pixel high
    }
    // Between the last row's separator and the first line below the rows: nothing.
    for (int y = 3 * kRow; y < 4 * kRow; ++y) EXPECT_TRUE(near(image, mid, y, base())) << y;
    // The colour fades in over the first 35 % of the width.
    const int quarter = image.width() * 35 / 100 / 2;
    EXPECT_GT(grey(image, quarter, 4 * kRow), 204);
    EXPECT_LT(grey(image, quarter, 4 * kRow), base().value());
}

TEST_F(HoverTable, AnEmptyTableShowsSeparatorsFromOneRowHeightBelowTheTop) {
    make({});
    EXPECT_EQ(view_->yPositionPastLastRow(), 0);
    const QImage image = grab();
    EXPECT_TRUE(near(image, image.width() / 2, kRow, QColor(204, 204, 204)));
    EXPECT_TRUE(near(image, image.width() / 2, 2 * kRow, QColor(204, 204, 204)));
    EXPECT_TRUE(near(image, image.width() / 2, kRow - 1, base()));
}

// The first line lies one row height past the last row, and bottom itself is excluded: from 0 in
// steps of 30, a bottom of 91 still gets 90, while from 90 a bottom of 120 gets nothing.
TEST(HoverTableGrid, LinesBelowTheRowsStopAtTheBottomAndNeedARowHeight) {
    struct Case {
        int past, rowHeight, bottom;
        std::vector<int> expect;
    } cases[] = {
        {90, 30, 200, {120, 150, 180}},
        {0, 30, 91, {30, 60, 90}},
        {90, 30, 120, {}},
        {300, 30, 200, {}},
        {90, 0, 200, {}},  // a zero row height would never reach the bottom
        {90, -4, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.past << " " << c.rowHeight << " " << c.bottom);
        EXPECT_EQ(HoverTableView::gridLines(c.past, c.rowHeight, c.bottom), c.expect);
    }
}

TEST_F(HoverTable, ASelectedRowShowsAGreyRoundedRectangleInsideItsEdges) {
    make({"", "", ""});
    view_->selectRow(1);
    const QImage image = grab();
    const int mid = image.width() / 2;
    const QColor fill(209, 209, 209), stroke(184, 184, 184);
    const int top = kRow, bottom = 2 * kRow - 1;
    EXPECT_TRUE(near(image, mid, top + 4, base()));  // outside the 5.5 inset
    EXPECT_TRUE(near(image, mid, top + 5, stroke));  // the outline
    EXPECT_TRUE(near(image, mid, top + 6, fill));    // inside
    EXPECT_TRUE(near(image, mid, top + kRow / 2, fill));
    EXPECT_TRUE(near(image, 4, top + kRow / 2, base()));
    EXPECT_TRUE(near(image, 6, top + kRow / 2, fill));
    EXPECT_TRUE(near(image, image.width() - 5, top + kRow / 2, base()));
    EXPECT_TRUE(near(image, mid, bottom - 5, stroke));
    EXPECT_TRUE(near(image, mid, bottom - 4, base()));
    EXPECT_TRUE(near(image, 5, top + 5, base()));  // a rounded corner, not a square one
    EXPECT_FALSE(near(image, 6, top + 6, fill));
    EXPECT_TRUE(near(image, mid, kRow / 2, base()));  // the other rows
    EXPECT_TRUE(near(image, mid, 2 * kRow + kRow / 2, base()));
}

TEST_F(HoverTable, TheRowUnderTheMouseLightsUpUntilTheMouseLeaves) {
    make({"", "", ""});
    ASSERT_NE(base(), QColor(Qt::white));  // else the light would not show
    hover(QEvent::HoverEnter, kRow / 2);
    EXPECT_EQ(view_->hoveredRow(), 0);
    QImage image = grab();
    EXPECT_TRUE(near(image, image.width() / 2, kRow / 2, Qt::white));
    EXPECT_TRUE(near(image, 0, kRow / 2, base()));  // fading at both ends
    EXPECT_TRUE(near(image, image.width() - 1, kRow / 2, base()));
    EXPECT_TRUE(near(image, image.width() / 2, kRow + kRow / 2, base()));

    // One move has to repaint both rows: the old one loses its light as the new one gains it.
    hover(QEvent::HoverMove, kRow + kRow / 2);
    EXPECT_EQ(view_->hoveredRow(), 1);
    image = grab();
    EXPECT_TRUE(near(image, image.width() / 2, kRow / 2, base()));
    EXPECT_TRUE(near(image, image.width() / 2, kRow + kRow / 2, Qt::white));

    hover(QEvent::HoverLeave, -1);
    EXPECT_EQ(view_->hoveredRow(), -1);
    image = grab();
    EXPECT_TRUE(near(image, image.width() / 2, kRow + kRow / 2, base()));
}

// The dark pixels of a row and how far they reach to the right.
struct Ink {
    int count = 0;
    int right = 0;
};
// Dark means below 128. The separators at 204, the selected fill at 209 and its outline at 184 are
// all lighter, so the count holds the text and not the row's decoration. right stays 0 when
// nothing is dark.
Ink inkOfRow(const QImage& image, int row) {
    Ink ink;
    for (int y = row * kRow; y < (row + 1) * kRow; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                ++ink.count;
                ink.right = std::max(ink.right, x);
            }
    return ink;
}

TEST_F(HoverTable, NamesAreDrawnAsPlainTextInBoldWhenSelected) {
    make({"<b>x</b>", "<b>x</b>"});
    view_->selectRow(1);
    const QImage image = grab();
    const Ink plain = inkOfRow(image, 0), selected = inkOfRow(image, 1);
    // The markup shows as characters: far wider than one "x".
    const int xWidth = view_->fontMetrics().horizontalAdvance("x");
    // Read as markup, the name would be a single bold x and end well short of four widths; its
    // eight characters reach beyond.
    EXPECT_GT(plain.right, 4 * xWidth);
    EXPECT_GT(selected.count, plain.count);  // bold
}

TEST(VTButtonTest, DrawsNothingButTakesFocus) {
    QWidget window;
    window.resize(200, 100);
    auto* button = new VTButton(&window);
    button->setText("Hidden");
    button->setGeometry(10, 10, 120, 40);
    EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // hasFocus is true only in the active window, and activation can take the window system some
    // time, hence the wait.
    window.activateWindow();
    button->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, 10000));

    // Grabbed while focused, so a focus frame would count as a difference too.
    const QImage image = window.grab().toImage();
    const QRgb ground = image.pixel(5, 5);
    int differing = 0;
    for (int y = 10; y < 50; ++y)
        for (int x = 10; x < 130; ++x) differing += image.pixel(x, y) != ground;
    EXPECT_EQ(differing, 0);
}

// Remembers the addresses it was asked to open.
class RecordingWorkspace : public VTWorkspace {
public:
    bool openURL(const std::string& url) override {
        urls.push_back(url);
        return true;
    }
    bool openFile(const std::string&) override { return false; }
    bool revealFolder(const std::string&) override { return false; }
    std::vector<std::string> urls;
};

TEST(Hyperlink, EscapesItsTextAndAddressAndOpensOnlySecureAddresses) {
    EXPECT_EQ(VTHyperlink::hyperlinkFromString("a<b>&c", "https://x.example/?a=1&b=\"2\"").toStdString(),
              "<a href=\"https://x.example/?a=1&amp;b=&quot;2&quot;\" style=\"color: blue; text-decoration: "
              "underline;\">a&lt;b&gt;&amp;c</a>");

    auto workspace = std::make_shared<RecordingWorkspace>();
    VTWorkspace::setShared(workspace);
    std::unique_ptr<QLabel> label(VTHyperlink::makeLabel("Keys <here>", "https://console.example/keys?a=1&b=2"));
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
    emit label->linkActivated("https://console.example/keys?a=1&b=2");
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"http://console.example/keys", false}, {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},          {"https://", false},
        {"HTTPS://console.example/x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(VTHyperlink::openLink(c.url), c.opens) << c.url;
    // The exact list shows that no refused address reached the workspace.
    EXPECT_EQ(workspace->urls,
              (std::vector<std::string>{"https://console.example/keys?a=1&b=2", "HTTPS://console.example/x"}));
    // Shared by the whole process, so it is put back for the tests that follow.
    VTWorkspace::setShared(nullptr);
}

}  // namespace
