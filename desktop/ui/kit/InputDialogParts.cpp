/*
 * Puts input dialogs together from shared rows and shows the outcome of a field's check. A Column
 * adds rows to one panel in the order of the calls, and Qt's parent links free the widgets.
 * ConfirmForm wraps a Column and has a fixed sequence: begin, the caller's own rows, then end,
 * which appends the closing rows and lays out the dialog. showCheck stands apart from the building
 * and turns a message into a balloon and an icon.
 */
#include "InputDialogParts.h"

#include "Configuration.h"
#include "QZedkaBalloonTip.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace InputDialogParts
{
namespace
{
QPushButton* button(QWidget* parent, const char* name, bool isDefault)
{
    auto* push = new QPushButton(parent);
    push->setObjectName(QString::fromLatin1(name));
    push->setCursor(Qt::PointingHandCursor);
    push->setDefault(isDefault);
    return push;
}

// With no spacing the right widget touches the field, so both read as one row. addLayout makes
// `rows` the owner of the new layout.
void addSideBySide(QVBoxLayout* rows, QWidget* left, QWidget* right)
{
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(left);
    row->addWidget(right);
    rows->addLayout(row);
}
} // namespace

// titleLabel is created on panel, so panel must stay declared before it in the class: members are
// initialised in the order of declaration, whatever the order written here.
Column::Column(QWidget* parent, int width) : panel(new QFrame(parent)), titleLabel(new QLabel(panel))
{
    panel->setObjectName(QStringLiteral("dialogMainFrame"));
    panel->setFixedWidth(width);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    rows = new QVBoxLayout(panel);
    rows->setContentsMargins(30, 15, 30, 15);
    rows->setSpacing(6);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    rows->addWidget(titleLabel);
}

QLabel* Column::caption(const char* name)
{
    auto* label = new QLabel(panel);
    label->setObjectName(QString::fromLatin1(name));
    label->setFixedHeight(18);
    label->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    rows->addWidget(label);
    return label;
}

// Without `statusName` the field takes the whole row and `status` is left untouched; with it,
// `status` must be given too. In a 290 px column the side margins leave at most 230 px, so the 27
// px status label cuts the field to 203.
QLineEdit* Column::field(const char* name, QLineEdit::EchoMode echo, const char* statusName, QLabel** status)
{
    auto* edit = new QLineEdit(panel);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(27);
    edit->setEchoMode(echo);
    if (statusName == nullptr)
    {
        rows->addWidget(edit);
        return edit;
    }
    auto* label = new QLabel(panel);
    label->setObjectName(QString::fromLatin1(statusName));
    label->setFixedSize(27, 21);
    label->setStyleSheet(QStringLiteral("color:white"));
    addSideBySide(rows, edit, label);
    *status = label;
    return edit;
}

QLineEdit* Column::fileField(QPushButton** fileButton)
{
    auto* edit = new QLineEdit(panel);
    edit->setObjectName(QStringLiteral("fileEdit"));
    edit->setFixedHeight(27);
    QPushButton* chooser = button(panel, "fileButton", false);
    chooser->setFixedSize(27, 27);
    addSideBySide(rows, edit, chooser);
    *fileButton = chooser;
    return edit;
}

// `okButton` must not be null. A null `cancelButton` gives a single button, which the two
// stretches still centre.
void Column::buttons(QPushButton** okButton, QPushButton** cancelButton)
{
    auto* row = new QHBoxLayout();
    row->setSpacing(30);
    row->addStretch();
    *okButton = button(panel, "okButton", true);
    row->addWidget(*okButton);
    if (cancelButton != nullptr)
    {
        *cancelButton = button(panel, "cancelButton", false);
        row->addWidget(*cancelButton);
    }
    row->addStretch();
    rows->addLayout(row);
}

// The Column is kept because end() goes on filling it. Freeing it later leaves the widgets alone,
// as they belong to the dialog through `frame`.
Column& ConfirmForm::begin(QDialog* dialog, const char* name)
{
    dialog->setObjectName(QString::fromLatin1(name));
    frame = new QFrame(dialog);
    frame->setObjectName(QStringLiteral("frame"));
    outer = new QVBoxLayout(frame);
    outer->setContentsMargins(0, 0, 0, 0);
    column = std::make_unique<Column>(frame, 290);
    outer->addWidget(column->panel);
    return *column;
}

// Needs an earlier begin(), which sets `column`, `frame` and `outer`. The rows made here land
// below whatever the caller has added since.
void ConfirmForm::end(QDialog* dialog)
{
    ProductNameLabel = column->caption("ProductNameLabel");
    productName = column->field("productName", QLineEdit::Normal);
    productName->setReadOnly(true);
    productName->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
    column->buttons(&okButton, nullptr);

    dialogAlarmFrame = new QFrame(frame);
    dialogAlarmFrame->setObjectName(QStringLiteral("dialogAlarmFrame"));
    dialogAlarmFrame->setFrameShape(QFrame::StyledPanel);
    dialogAlarmFrame->setFrameShadow(QFrame::Raised);
    auto* row = new QHBoxLayout(dialogAlarmFrame);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(10);
    infoLabel = new QLabel(dialogAlarmFrame);
    infoLabel->setObjectName(QStringLiteral("infoLabel"));
    infoLabel->setFixedSize(20, 20);
    infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    // Top alignment keeps the icon beside the first line when the text wraps. Across, 5 + 20 + 10
    // + 240 + 5 makes 280 px, which fits the 290 px of the panel above.
    row->addWidget(infoLabel, 0, Qt::AlignTop);
    warningLabel = new QLabel(dialogAlarmFrame);
    warningLabel->setObjectName(QStringLiteral("warningLabel"));
    warningLabel->setFixedWidth(240);
    warningLabel->setStyleSheet(QStringLiteral("font-size: 11px;"));
    warningLabel->setWordWrap(true);
    row->addWidget(warningLabel);
    outer->addWidget(dialogAlarmFrame);
    centre(dialog, frame);
}

void centre(QDialog* dialog, QWidget* content)
{
    dialog->resize(800, 600);
    // The translation context is the dialog's own class, found at run time, so each dialog class
    // can translate the title separately.
    dialog->setWindowTitle(QCoreApplication::translate(dialog->metaObject()->className(), "Dialog"));
    // A widget takes only one layout, so the dialog must not have one before this call.
    auto* outer = new QGridLayout(dialog);
    outer->addWidget(content, 0, 0, Qt::AlignCenter);
}

// UCS-4 has one entry per code point: "a" followed by an emoji stored as a surrogate pair has a
// QString size of 3 but counts as 2.
int characterCount(const QString& text)
{
    return text.toUcs4().size();
}

// A QPixmap needs the GUI application to exist, so this must not be built earlier, for instance as
// a global object.
CheckIcons::CheckIcons()
    : okIcon(themeFilePath(QStringLiteral("icons/icon_correct.png"))),
      errorIcon(themeFilePath(QStringLiteral("icons/icon_wrong.png")))
{
}

bool showCheck(QZedkaBalloonTip* balloon, QWidget* field, QLabel* status, const QString& message,
               const CheckIcons& icons)
{
    const QString text = message.trimmed();
    // A message of blanks alone is empty once trimmed, so the field passes.
    if (text.isEmpty())
    {
        balloon->setVisible(false);
        status->setPixmap(icons.okIcon);
        return true;
    }
    balloon->play(text, field);
    status->setPixmap(icons.errorIcon);
    return false;
}
} // namespace InputDialogParts
