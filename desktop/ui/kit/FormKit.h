// The one kit every form dialog is made of: the dark main frame with its title, captions,
// fields, status labels, file chooser, check boxes and OK and Cancel row, the warning
// frame, the dialog's centring, and the way a field check is shown. Where dialogs differ
// (layout names, spacings, alignments) the difference is a parameter, so each dialog
// keeps its own look and names.
#pragma once

#include <QLineEdit>
#include <QMargins>
#include <QPair>
#include <QPixmap>
#include <QString>

#include <memory>

class QCheckBox;
class QDialog;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class QZedkaBalloonTip;

namespace FormKit
{
// A raised, styled panel named `name`.
QFrame* raisedPanel(QWidget* parent, const char* name);
// "dialogMainFrame": a raised panel of a fixed width whose vertical layout (named
// `layoutName` unless null) has margins 30, 15, 30, 15 and this spacing.
QFrame* mainFrame(QWidget* parent, int width, int spacing, QVBoxLayout*& layout, const char* layoutName);
// The dialog named and sized 800 x 600, its grid layout `gridLayout` holding the 290-wide
// "dialogMainFrame" as tall as its rows, whose `gridLayout_2` (with these margins) holds
// `verticalLayout`.
QFrame* gridMainFrame(QDialog* dialog, const char* name, const QMargins& margins, QGridLayout*& gridLayout,
                      QGridLayout*& gridLayout_2, QVBoxLayout*& verticalLayout);

// "titleLabel": white, 18 px, centred.
QLabel* titleLabel(QWidget* parent, bool wordWrap = false, Qt::TextFormat format = Qt::AutoText);
// Sets a word-wrapped title whose words may be wider than the panel (a 32-character token
// label): such a word may break between any two of its characters instead of being cut.
void setWrappedTitle(QLabel* title, const QString& text);
// A caption over a field: white 12 px text, `height` px high unless 0, aligned so unless
// the alignment is empty.
QLabel* fieldLabel(QWidget* parent, const char* name,
                   Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignBottom, int height = 18);
// A field 27 px high.
QLineEdit* lineEdit(QWidget* parent, const char* name, QLineEdit::EchoMode echo = QLineEdit::Normal);
// The 27 x 21 place of a field's tick or cross; its font `pointSize` points unless 0,
// its text white unless `white` is false.
QLabel* statusLabel(QWidget* parent, const char* name, int pointSize = 0, bool white = true);
// "fileEdit" and its 27 x 27 chooser button "fileButton".
QLineEdit* fileEdit(QWidget* parent);
QPushButton* fileButton(QWidget* parent);
// White 12 px text, a pointing hand.
QCheckBox* checkBox(QWidget* parent, const char* name);
// "okButton" and, unless `cancel` is null, "cancelButton", `spacing` px apart and centred
// between two stretches (or, when `ends` is given, growing spacers of these widths, 20 px
// high); the row named `layoutName` unless null.
QHBoxLayout* buttonRow(QWidget* parent, const char* layoutName, int spacing, bool okIsDefault,
                       QPushButton*& ok, QPushButton** cancel, const QPair<int, int>& ends = {});
// Cancel rejects; the other slots are connected by name.
void connectCancel(QDialog* dialog, QPushButton* cancelButton);

// How "dialogAlarmFrame" places the information icon: in a column of its own ("infoLayout",
// the row "alarmLayout", a raised frame), or beside the warning, aligned at the top.
enum class AlarmLayout
{
    IconColumn,
    IconBeside
};
// "dialogAlarmFrame": "infoLabel" (20 x 20) and the word-wrapped 11 px "warningLabel"
// `warningWidth` wide, margins 5, 10 px apart; a styled panel unless `framed` is false.
QFrame* alarmFrame(QWidget* parent, AlarmLayout placing, int warningWidth, QLabel*& infoLabel,
                   QLabel*& warningLabel, bool framed = true);

// The dialog's 800 x 600 start size, its "Dialog" title, and `content` centred in it.
void centre(QDialog* dialog, QWidget* content);
// The dialog at 800 x 600 and the column, centred between stretches, its frames go into.
QVBoxLayout* centredColumn(QDialog* dialog);

// The main frame, its title on top (word-wrapped), filled from top to bottom
// (margins 30, 15, 30, 15; 6 px between the rows).
class Column
{
  public:
    Column(QWidget* parent, int width);

    // A caption over a field: 18 px high.
    QLabel* caption(const char* name);
    // A field, with the place of its tick or cross beside it when named.
    QLineEdit* field(const char* name, QLineEdit::EchoMode echo, const char* statusName = nullptr,
                     QLabel** status = nullptr);
    // The file field and its chooser button, side by side.
    QLineEdit* fileField(QPushButton** fileButton);
    // "okButton" (the default) and, unless null, "cancelButton": 30 px apart, centred.
    void buttons(QPushButton** okButton, QPushButton** cancelButton);
    QVBoxLayout* layout() const { return rows; }

    QFrame* panel = nullptr;
    QLabel* titleLabel = nullptr;

  private:
    QVBoxLayout* rows = nullptr;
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

// Characters as the user sees them: a pair of UTF-16 surrogates is one.
int characterCount(const QString& text);

// The theme's tick and cross.
struct CheckIcons
{
    CheckIcons();
    QPixmap okIcon;
    QPixmap errorIcon;
};

// Whether showCheck trims the message before it plays it.
enum class Message
{
    Trimmed,
    AsIs
};
// A field's check as every input dialog shows it: when the message (trimmed unless AsIs)
// is not empty, the balloon plays it beside the field and the status shows the cross, else
// the balloon goes and the status shows the tick. True when fine.
bool showCheck(QZedkaBalloonTip* balloon, QWidget* field, QLabel* status, const QString& message,
               const CheckIcons& icons, Message text = Message::Trimmed);
} // namespace FormKit
