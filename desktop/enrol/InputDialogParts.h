// The pieces the enrolment input dialogs share: the dark panel with its title,
// captions, fields and buttons, the hint box, and the way a field check is shown.
#pragma once

#include <QLineEdit>
#include <QPixmap>
#include <QString>

class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class QZedkaBalloonTip;

namespace InputDialogParts
{
// A raised panel of fixed width with a column layout (margins 30, 15, 30, 15; spacing 6).
QFrame* panel(QWidget* parent, const char* name, int width, QVBoxLayout** column);
// The dialog's 800 x 600 start size, its "Dialog" title, and `content` centred in it.
void centre(QDialog* dialog, QWidget* content);
QLabel* title(QWidget* parent);
// A caption over a field: 18 px high, white 12 px text.
QLabel* caption(QWidget* parent, const char* name);
QLineEdit* field(QWidget* parent, const char* name, QLineEdit::EchoMode echo);
// The 27 x 21 place of a field's tick or cross.
QLabel* status(QWidget* parent, const char* name);
// A field with its status beside it, added to `column`.
void addFieldRow(QVBoxLayout* column, QLineEdit* field, QWidget* beside);
QPushButton* button(QWidget* parent, const char* name, bool isDefault);
// One or two buttons in a row, 30 px apart, centred.
void addButtonRow(QVBoxLayout* column, QPushButton* first, QPushButton* second);
// The hint box: the theme's information image beside a word-wrapped 240 px text.
QFrame* hintBox(QWidget* parent, QLabel** infoLabel, QLabel** warningLabel);

// Characters as the user sees them: a pair of UTF-16 surrogates is one.
int characterCount(const QString& text);

// The theme's tick and cross.
struct CheckIcons
{
    CheckIcons();
    QPixmap okIcon;
    QPixmap errorIcon;
};

// A field's check as every input dialog shows it: the message trimmed; when
// something is left, the balloon plays it beside the field and the status shows
// the cross, else the balloon goes and the status shows the tick. True when fine.
bool showCheck(QZedkaBalloonTip* balloon, QWidget* field, QLabel* status, const QString& message,
               const CheckIcons& icons);
} // namespace InputDialogParts
