// The pieces the enrolment input dialogs share: the dark panel with its title,
// captions, fields and buttons, the hint box, and the way a field check is shown.
#pragma once

#include <QLineEdit>
#include <QPixmap>
#include <QString>

#include <memory>

class QDialog;
class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class QZedkaBalloonTip;

namespace InputDialogParts
{
// The raised "dialogMainFrame" panel of fixed width, its title on top, filled
// from top to bottom (margins 30, 15, 30, 15; 6 px between the rows).
class Column
{
  public:
    Column(QWidget* parent, int width);

    // A caption over a field: 18 px high, white 12 px text.
    QLabel* caption(const char* name);
    // A field 27 px high, with the 27 x 21 place of its tick or cross beside it when named.
    QLineEdit* field(const char* name, QLineEdit::EchoMode echo, const char* statusName = nullptr,
                     QLabel** status = nullptr);
    // "fileEdit" and its 27 x 27 chooser button "fileButton", side by side.
    QLineEdit* fileField(QPushButton** fileButton);
    // "okButton" (the default) and, unless null, "cancelButton": 30 px apart, centred.
    void buttons(QPushButton** okButton, QPushButton** cancelButton);
    QVBoxLayout* layout() const { return rows; }

    QFrame* panel;
    QLabel* titleLabel;

  private:
    QVBoxLayout* rows;
};

// The e-mail and passphrase dialogs: "frame" holds the panel, whose last rows are
// the product to be renewed and Confirm, and a hint box below it.
struct ConfirmForm
{
    // The dialog's frame and panel with its title; the caller adds its own rows.
    Column& begin(QDialog* dialog, const char* name);
    // The product and Confirm rows, the hint box, and the dialog laid out.
    void end(QDialog* dialog);

    QFrame* frame = nullptr;
    QLabel* ProductNameLabel = nullptr;
    QLineEdit* productName = nullptr;
    QPushButton* okButton = nullptr;
    QFrame* dialogAlarmFrame = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* warningLabel = nullptr;

  private:
    QVBoxLayout* outer = nullptr;
    std::unique_ptr<Column> column;
};

// The dialog's 800 x 600 start size, its "Dialog" title, and `content` centred in it.
void centre(QDialog* dialog, QWidget* content);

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
