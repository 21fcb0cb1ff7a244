/*
 * Moves the full bullet between two remembered items, the one the mouse last entered and the
 * selected one. Both pointers refer to items the list owns, so clear() drops them before the base
 * class deletes the items; otherwise the next hover or selection would write to a freed item.
 */
#include "QKelmoMenuWidget.h"

#include "Configuration.h"
#include "Log.h"

QKelmoMenuWidget::QKelmoMenuWidget(QWidget* parent) : QListWidget(parent)
{
    LogScope scope(9, "QKelmoMenuWidget", "QKelmoMenuWidget");
    hovered = nullptr;
    selected = nullptr;
    // Without mouse tracking, Qt emits itemEntered only while a button is held down.
    setMouseTracking(true);
    connect(this, &QListWidget::itemEntered, this, &QKelmoMenuWidget::itemEntered);
}

QIcon QKelmoMenuWidget::emptyBullet()
{
    return QIcon(themeFilePath(QStringLiteral("common/icon_bullet_empty.png")));
}

QIcon QKelmoMenuWidget::fullBullet()
{
    return QIcon(themeFilePath(QStringLiteral("common/icon_bullet_full.png")));
}

void QKelmoMenuWidget::itemEntered(QListWidgetItem* item)
{
    if (hovered != nullptr && hovered != selected)
        hovered->setIcon(emptyBullet());
    item->setIcon(fullBullet());
    hovered = item;
}

void QKelmoMenuWidget::leaveEvent(QEvent*)
{
    if (hovered != nullptr && hovered != selected)
        hovered->setIcon(emptyBullet());
}

void QKelmoMenuWidget::setSelectedItem(QListWidgetItem* item)
{
    if (selected != nullptr)
        selected->setIcon(emptyBullet());
    selected = item;
    if (item != nullptr)
        item->setIcon(fullBullet());
}

void QKelmoMenuWidget::clear()
{
    hovered = nullptr;
    selected = nullptr;
    QListWidget::clear();
}
