/*
 * Paints a table whose row effects span the full width of the viewport. viewportEvent turns the
 * mouse position into hoveredRow_, and setHoveredRow repaints the two rows concerned. paintEvent
 * then draws the hover light, the selection box and the separators, and lets QTableView draw the
 * cells on top. For those layers to show through, the delegate and the constructor's palette both
 * make the usual selection colour transparent.
 */
#include "HoverTableView.h"

#include <QEvent>
#include <QHeaderView>
#include <QHoverEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

namespace {

// Draws the cells' contents without a selection background of their own (the view draws
// the row's), as plain text, in bold on selected rows.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        // Needed just for the test below: the base class's paint starts again from the unchanged
        // option and calls initStyleOption itself.
        initStyleOption(&opt, index);
        // An icon without a text sits in the middle of its cell.
        if ((opt.features & QStyleOptionViewItem::HasDecoration) && opt.text.isEmpty()) {
            opt.icon.paint(painter, opt.rect, Qt::AlignCenter);
            return;
        }
        QStyledItemDelegate::paint(painter, option, index);
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->state & QStyle::State_Selected) {
            option->font.setBold(true);
            // A font sized in pixels reports a point size of -1 and is left alone. Otherwise the
            // fraction is dropped, so 9.75 becomes 9.
            if (option->font.pointSizeF() > 0) option->font.setPointSize(int(option->font.pointSizeF()));
        }
        option->state &= ~QStyle::State_HasFocus;

        // The grey selection is light: the texts keep their normal colours.
        option->palette.setBrush(QPalette::Highlight, Qt::transparent);
        option->palette.setColor(QPalette::HighlightedText, option->palette.color(QPalette::Text));
    }
};

}  // namespace

HoverTableView::HoverTableView(QWidget* parent) : QTableView(parent) {
    setItemDelegate(new RowDelegate(this));
    setMouseTracking(true);
    // Makes Qt send the viewport the hover events that viewportEvent handles, without a button
    // being pressed.
    viewport()->setAttribute(Qt::WA_Hover);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    // The hover light is white: the list's ground is the window's, so that it shows.
    QPalette p = palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    p.setBrush(QPalette::Highlight, Qt::transparent);
    p.setColor(QPalette::HighlightedText, p.color(QPalette::Text));
    setPalette(p);
}

QLinearGradient HoverTableView::fadingGradient(const QColor& base, qreal left, qreal width) {
    QColor clear = base;
    // Only the alpha changes, so the ends fade out in the same colour and not by way of black.
    clear.setAlpha(0);
    QLinearGradient g(QPointF(left, 0), QPointF(left + width, 0));
    g.setColorAt(0.0, clear);
    g.setColorAt(0.35, base);
    g.setColorAt(0.65, base);
    g.setColorAt(1.0, clear);
    return g;
}

std::vector<int> HoverTableView::gridLines(int pastLastRow, int rowHeight, int bottom) {
    std::vector<int> lines;
    if (rowHeight <= 0) return lines;
    // With the last row ending at 100, a row height of 20 and the bottom at 160, the lines are 120
    // and 140. The row draws its own line at its end.
    for (long y = long(pastLastRow) + rowHeight; y < bottom; y += rowHeight) lines.push_back(int(y));
    return lines;
}

int HoverTableView::yPositionPastLastRow() const {
    const int rows = model() ? model()->rowCount(rootIndex()) : 0;
    if (rows == 0) return 0;
    return rowViewportPosition(rows - 1) + rowHeight(rows - 1);
}

QRect HoverTableView::rowRect(int row) const {
    return QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row));
}

void HoverTableView::setHoveredRow(int row) {
    if (row == hoveredRow_) return;
    const int old = hoveredRow_;
    hoveredRow_ = row;
    if (old >= 0) viewport()->update(rowRect(old));
    if (row >= 0) viewport()->update(rowRect(row));
}

bool HoverTableView::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::HoverEnter:
        // Below the last row rowAt gives -1, which puts the light out.
        case QEvent::HoverMove: setHoveredRow(rowAt(static_cast<QHoverEvent*>(event)->position().toPoint().y())); break;
        case QEvent::HoverLeave:
        case QEvent::Leave: setHoveredRow(-1); break;
        default: break;
    }
    return QTableView::viewportEvent(event);
}

void HoverTableView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QTableView::selectionChanged(selected, deselected);
    // The base class repaints the changed cells, but the rounded box reaches across the whole row,
    // so everything is redrawn.
    viewport()->update();  // the rows' fonts and rounded rectangles
}

void HoverTableView::paintEvent(QPaintEvent* event) {
    {
        // The enclosing block ends this painter before QTableView::paintEvent opens its own on the
        // same viewport; two at once are not allowed.
        QPainter painter(viewport());
        const int rows = model() ? model()->rowCount(rootIndex()) : 0;
        const int width = viewport()->width();
        const QLinearGradient separator =
            fadingGradient(QColor(kSeparatorGrey, kSeparatorGrey, kSeparatorGrey), 0, width);
        const QItemSelectionModel* selection = selectionModel();
        // rowAt gives -1 when no row lies at the top, as in an empty table.
        const int first = std::max(0, rowAt(0));
        for (int row = first; row < rows; ++row) {
            const QRect r = rowRect(row);
            if (r.top() > viewport()->height()) break;
            if (isRowHidden(row) || r.height() <= 0) continue;
            if (row == hoveredRow_) painter.fillRect(r, fadingGradient(Qt::white, r.left(), r.width()));
            if (selection && selection->isRowSelected(row, rootIndex()) &&
                selectionMode() != QAbstractItemView::NoSelection) {
                painter.save();
                painter.setRenderHint(QPainter::Antialiasing);
                painter.setPen(QPen(QColor(kSelectionStrokeGrey, kSelectionStrokeGrey, kSelectionStrokeGrey), 1));
                painter.setBrush(QColor(kSelectionFillGrey, kSelectionFillGrey, kSelectionFillGrey));
                // The half pixel keeps the one pixel outline sharp: in a row from 0 to 30 the box
                // runs from 5.5 to 24.5, and its upper line fills exactly 5 to 6.
                const QRectF inset =
                    QRectF(r).adjusted(kSelectionInset, kSelectionInset, -kSelectionInset, -kSelectionInset);
                painter.drawRoundedRect(inset, kSelectionRadius, kSelectionRadius);
                painter.restore();
            }
            painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), separator);
        }
        // The empty area below the rows goes on with the rows' separators.
        for (int y : gridLines(yPositionPastLastRow(), verticalHeader()->defaultSectionSize(), viewport()->height()))
            painter.fillRect(QRect(0, y, width, 1), separator);
    }
    QTableView::paintEvent(event);
}
