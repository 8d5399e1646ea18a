/*
 * Replaces texts in place, walking menus through their actions and widgets through their direct
 * children. The text found is itself the lookup key, so no table of controls is needed.
 */
#include "VTViewLocalizer.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>

#include "VTUtil.h"

namespace {

QString localized(const QString& key) {
    if (key.isEmpty()) return key;
    return QString::fromStdString(VTUTIL_LoadString(key.toStdString()));
}

void fixupActions(const QList<QAction*>& actions) {
    for (QAction* action : actions) {
        if (QMenu* sub = action->menu()) VTViewLocalizer::fixupMenu(sub);
        // When the action is the submenu's own menuAction, its text was already translated by the
        // call above and goes through the lookup a second time here.
        if (!action->isSeparator()) action->setText(localized(action->text()));
    }
}

}  // namespace

void VTViewLocalizer::fixupMenu(QMenu* menu) {
    if (!menu) return;
    fixupActions(menu->actions());
    menu->setTitle(localized(menu->title()));
}

void VTViewLocalizer::fixupMenu(QMenuBar* menuBar) {
    if (!menuBar) return;
    fixupActions(menuBar->actions());
}

void VTViewLocalizer::LocalizeViewTree(QWidget* view) {
    if (!view) return;
    for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) LocalizeViewTree(child);

    if (auto* combo = qobject_cast<QComboBox*>(view)) {
        if (combo->isEditable()) return;  // holds what the user typed or chose, such as a bucket name
        // Kept and set again after the loop, so the choice stands by position while the texts
        // change.
        const int selected = combo->currentIndex();
        for (int i = 0; i < combo->count(); ++i) combo->setItemText(i, localized(combo->itemText(i)));
        combo->setCurrentIndex(selected);
    } else if (auto* tabs = qobject_cast<QTabWidget*>(view)) {
        for (int i = 0; i < tabs->count(); ++i) tabs->setTabText(i, localized(tabs->tabText(i)));
    } else if (auto* group = qobject_cast<QGroupBox*>(view)) {
        group->setTitle(localized(group->title()));
    } else if (auto* button = qobject_cast<QAbstractButton*>(view)) {
        button->setText(localized(button->text()));
    } else if (auto* label = qobject_cast<QLabel*>(view)) {
        // A label counts as the user's only when its text can be edited; one that can merely be
        // selected is translated.
        if (!(label->textInteractionFlags() & Qt::TextEditable)) label->setText(localized(label->text()));
    }
}
