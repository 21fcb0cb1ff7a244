/*
 * Builds the widgets and rows from which input dialogs are put together, and shows the outcome of
 * a field check. A caller makes a panel, fills the column layout it gets back with captions, field
 * rows and button rows, and places the panel with centre(). Widgets belong to the parent passed in
 * or to the frame around them, so Qt's parent chain deletes them. Apart from the window title,
 * texts are left for the caller to set.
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
// Constructing the layout on the frame installs it there, so widgets added to `column` become the
// frame's children. `column` is written without a test and must not be null.
QFrame* panel(QWidget* parent, const char* name, int width, QVBoxLayout** column)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFixedWidth(width);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(30, 15, 30, 15);
    layout->setSpacing(6);
    *column = layout;
    return frame;
}

void centre(QDialog* dialog, QWidget* content)
{
    dialog->resize(800, 600);
    // The class name is the translation context, so dialog classes can translate "Dialog"
    // separately; a class without Q_OBJECT falls under its base's name.
    dialog->setWindowTitle(QCoreApplication::translate(dialog->metaObject()->className(), "Dialog"));
    auto* outer = new QGridLayout(dialog);
    // The alignment keeps the content at its own size; without it the content could grow to fill
    // the cell.
    outer->addWidget(content, 0, 0, Qt::AlignCenter);
}

QLabel* title(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("titleLabel"));
    label->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

QLabel* caption(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFixedHeight(18);
    label->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    return label;
}

QLineEdit* field(QWidget* parent, const char* name, QLineEdit::EchoMode echo)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(27);
    edit->setEchoMode(echo);
    return edit;
}

QLabel* status(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFixedSize(27, 21);
    label->setStyleSheet(QStringLiteral("color:white"));
    return label;
}

void addFieldRow(QVBoxLayout* column, QLineEdit* field, QWidget* beside)
{
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(field);
    row->addWidget(beside);
    column->addLayout(row);
}

QPushButton* button(QWidget* parent, const char* name, bool isDefault)
{
    auto* push = new QPushButton(parent);
    push->setObjectName(QString::fromLatin1(name));
    push->setCursor(Qt::PointingHandCursor);
    push->setDefault(isDefault);
    return push;
}

void addButtonRow(QVBoxLayout* column, QPushButton* first, QPushButton* second)
{
    auto* row = new QHBoxLayout();
    row->setSpacing(30);
    // This stretch and the one at the end share the spare width equally, which centres the row
    // with one button as well as with two.
    row->addStretch();
    row->addWidget(first);
    if (second != nullptr)
        row->addWidget(second);
    row->addStretch();
    column->addLayout(row);
}

QFrame* hintBox(QWidget* parent, QLabel** infoLabel, QLabel** warningLabel)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("dialogAlarmFrame"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(10);
    auto* info = new QLabel(frame);
    info->setObjectName(QStringLiteral("infoLabel"));
    info->setFixedSize(20, 20);
    info->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    row->addWidget(info, 0, Qt::AlignTop);
    auto* warning = new QLabel(frame);
    warning->setObjectName(QStringLiteral("warningLabel"));
    warning->setFixedWidth(240);
    warning->setStyleSheet(QStringLiteral("font-size: 11px;"));
    warning->setWordWrap(true);
    row->addWidget(warning);
    *infoLabel = info;
    *warningLabel = warning;
    return frame;
}

// UCS-4 has one unit per code point: "a" followed by U+1F600 has a size() of 3 and counts as 2. A
// combining accent counts separately.
int characterCount(const QString& text)
{
    return text.toUcs4().size();
}

// Loads both images once, so that one object can serve many checks. A QPixmap needs the GUI
// application to exist first.
CheckIcons::CheckIcons()
    : okIcon(themeFilePath(QStringLiteral("icons/icon_correct.png"))),
      errorIcon(themeFilePath(QStringLiteral("icons/icon_wrong.png")))
{
}

// The message is the verdict: empty text or spaces alone mean that the field passed.
bool showCheck(QZedkaBalloonTip* balloon, QWidget* field, QLabel* status, const QString& message,
               const CheckIcons& icons)
{
    const QString text = message.trimmed();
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
