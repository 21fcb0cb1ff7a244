// What a dialog shows, as the tab-separated lines of the dialog driver's dump:
// WIDGET, ROW, ITEM, BALLOON, BOX and FOCUS lines of one turn, and the CUT and CONTRAST
// lines of what a user cannot read.
#pragma once

#include <QString>
#include <QStringList>

class QListWidget;
class QListWidgetItem;
class QWidget;

namespace DialogDump
{
// "\" as "\\", line feed "\n", carriage return "\r", tab "\t".
QString escape(const QString& field);
// The fields escaped and joined by tabs.
QString line(const QStringList& fields);

// The lines of turn `turn` for the dialog, in the order the dump gives them.
QStringList dialogLines(QWidget* dialog, int turn);

// CUT k name text: a shown label, button, check or radio box, line edit, combo box or item
// view cell whose text does not fit the room the widget gives it (an elided cell counts
// unless its tool tip holds the full text). CONTRAST k name ratio: enabled text whose colour
// against the pixels it is drawn on falls under 4.5:1 (3:1 for bold text of 14 pt or more).
// Widgets inside other dialogs are left to their own turn.
QStringList readabilityLines(QWidget* root, const QString& turn);
// From now on the views of these object names must show every top-level row whole (a summary the
// user reads at once, such as a viewer's general information): the first they hide is CUT.
void keepRowsWhole(const QStringList& viewNames);
// A window as the user sees it: its lists refit their columns and rows in queued steps after they
// are shown or resized (a resize from the display server may come later still), so a picture or a
// check waits until two grabs in a row are the same, at most 20 rounds.
void settle(QWidget& window);

// label, button, edit, text, check, radio, combo, tree, list or stack; empty for other widgets.
QString widgetKind(const QWidget* widget);

// The text colour an item is drawn in, "#rrggbb": the most frequent colour of its
// rectangle right of the icon, other than that rectangle's first pixel, among the
// pixels that stand out from it most (the cores of the letters' strokes).
QString itemTextColour(QListWidget* list, QListWidgetItem* item);
} // namespace DialogDump
