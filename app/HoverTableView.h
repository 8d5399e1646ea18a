// The site list's table: a row lights up under the mouse, a selected row shows a grey
// rounded rectangle, every row ends in a thin separator that fades in and out at the
// ends, and the separators go on below the last row down to the bottom of the view.
// Cell texts are drawn as plain text, in bold on selected rows.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QTableView>
#include <vector>

class HoverTableView : public QTableView {
    Q_OBJECT

public:
    explicit HoverTableView(QWidget* parent = nullptr);

    // The row under the mouse, or -1.
    int hoveredRow() const { return hoveredRow_; }
    // The y just below the last row (in the viewport); 0 without rows.
    int yPositionPastLastRow() const;

    // The gradient rule: the colour fully transparent at the left end, itself from 35 %
    // to 65 % of the width, and transparent again at the right end.
    static QLinearGradient fadingGradient(const QColor& base, qreal left, qreal width);
    // Where the separators below the rows go: one row height past the last row, then one
    // every row height while above the bottom. None when the row height is not positive.
    static std::vector<int> gridLines(int pastLastRow, int rowHeight, int bottom);

    static constexpr int kSeparatorGrey = 204;        // 0.8
    static constexpr int kSelectionFillGrey = 209;    // 0.82
    static constexpr int kSelectionStrokeGrey = 184;  // 0.72
    static constexpr qreal kSelectionInset = 5.5;
    static constexpr qreal kSelectionRadius = 3;

protected:
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void setHoveredRow(int row);
    QRect rowRect(int row) const;

    int hoveredRow_ = -1;
};
