// The list pages and the side menu as text lines, for zedka-shot and the tests:
// OBJECT handle class type label private, DIGITALID and its five columns,
// MENU page id text enabled|disabled #rrggbb (the colour the item's text is drawn in).
#pragma once

#include <QString>
#include <QStringList>

class MainWindow;

QStringList objectLines(MainWindow& window);
QStringList digitalIDLines(MainWindow& window);
QStringList menuLines(MainWindow& window, const QString& page);
