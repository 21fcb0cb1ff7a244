// The parts the dialog forms are made of: a framed grid, a title, fields, a file chooser
// and the OK and Cancel row, named and styled alike.
#pragma once

class QCheckBox;
class QDialog;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMargins;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ImportForm
{
// The dialog named and sized, its grid layout `gridLayout` holding the 290-wide
// `dialogMainFrame`, whose `gridLayout_2` (with these margins) holds `verticalLayout`.
QFrame* mainFrame(QDialog* dialog, const char* name, const QMargins& margins, QGridLayout*& gridLayout,
                  QGridLayout*& gridLayout_2, QVBoxLayout*& verticalLayout);
QLabel* titleLabel(QWidget* parent);
QLabel* fieldLabel(QWidget* parent, const char* name);
QLineEdit* fileEdit(QWidget* parent);
QPushButton* fileButton(QWidget* parent);
QCheckBox* checkBox(QWidget* parent, const char* name);
// `horizontalLayout`: OK and Cancel centred between two stretches.
QHBoxLayout* buttons(QWidget* parent, QPushButton*& okButton, QPushButton*& cancelButton);
// Cancel rejects; the other slots are connected by name.
void connect(QDialog* dialog, QPushButton* cancelButton);
} // namespace ImportForm
