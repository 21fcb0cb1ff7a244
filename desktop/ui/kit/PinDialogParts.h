// The pieces the PIN dialogs' forms share: the main frame, the title, a PIN field
// with its label and status, the OK and Cancel row and the warning frame.
#pragma once

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace PinDialogParts
{
// "dialogMainFrame": a raised panel of a fixed width, margins 30, 15, 30, 15, whose
// vertical layout ("mainLayout") has the given spacing.
QFrame* mainFrame(QWidget* parent, int width, int spacing, QVBoxLayout*& layout);
// "titleLabel": white, 18 pixels, centred.
QLabel* title(QWidget* parent);
// A field label ("<name>Label"), its password edit ("<name>Edit") and status label
// ("<name>Status"), each made alike in every PIN dialog.
QLabel* fieldLabel(QWidget* parent, const char* objectName);
QLineEdit* passwordEdit(QWidget* parent, const char* objectName);
QLabel* statusLabel(QWidget* parent, const char* objectName);
// "buttonsLayout": OK and Cancel centred with the spacing between them.
QHBoxLayout* okCancelRow(QWidget* parent, int spacing, bool okIsDefault, QPushButton*& ok,
                         QPushButton*& cancel);
// "dialogAlarmFrame": the information icon and the warning text in one row.
QFrame* alarmFrame(QWidget* parent, QLabel*& infoLabel, QLabel*& warningLabel);
} // namespace PinDialogParts
