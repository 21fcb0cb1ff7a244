/*
 * Makes the parts of a PIN form: two raised frames, labels, password fields and a button row. The
 * functions keep no state: each returns what it made, hands further widgets and layouts out
 * through reference parameters, and leaves the arranging and the texts to the caller. Only the two
 * frames come with a layout installed, and the form's rows go into the one that mainFrame hands
 * out.
 */
#include "PinDialogParts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace PinDialogParts
{
namespace
{
// Shared by the main and the alarm frame so that they look alike; the object name is what tells
// them apart for style sheets and lookups.
QFrame* raisedPanel(QWidget* parent, const char* objectName)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(objectName));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

QPushButton* pointingButton(QWidget* parent, const char* objectName)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}
} // namespace

// `layout` is installed on the returned frame and dies with it. The side margins leave at most
// `width` - 60 for the rows, so 230 px of a 290 px frame.
QFrame* mainFrame(QWidget* parent, int width, int spacing, QVBoxLayout*& layout)
{
    QFrame* frame = raisedPanel(parent, "dialogMainFrame");
    frame->setFixedWidth(width);
    layout = new QVBoxLayout(frame);
    layout->setObjectName(QStringLiteral("mainLayout"));
    layout->setContentsMargins(30, 15, 30, 15);
    layout->setSpacing(spacing);
    return frame;
}

QLabel* title(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("titleLabel"));
    // Titles name the token by its label: the card's text, never markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* fieldLabel(QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setFixedHeight(18);
    label->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    // Bottom alignment puts the text at the lower edge of its 18 px, close to a field placed under
    // it.
    label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    return label;
}

QLineEdit* passwordEdit(QWidget* parent, const char* objectName)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    edit->setFixedHeight(27);
    // Only the display is masked: text() still returns what was typed.
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QLabel* statusLabel(QWidget* parent, const char* objectName)
{
    auto* status = new QLabel(parent);
    status->setObjectName(QString::fromLatin1(objectName));
    // The fixed size holds the place while the label is empty, so its neighbours do not move when
    // a status appears.
    status->setFixedSize(27, 21);
    QFont font = status->font();
    font.setPointSize(9);
    status->setFont(font);
    status->setStyleSheet(QStringLiteral("color:white"));
    return status;
}

// The buttons belong to `parent` at once, the row only to the layout the caller adds it to. With
// `okIsDefault`, Enter in the dialog presses OK.
QHBoxLayout* okCancelRow(QWidget* parent, int spacing, bool okIsDefault, QPushButton*& ok,
                         QPushButton*& cancel)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("buttonsLayout"));
    row->setSpacing(spacing);
    row->addStretch();
    ok = pointingButton(parent, "okButton");
    ok->setDefault(okIsDefault);
    row->addWidget(ok);
    cancel = pointingButton(parent, "cancelButton");
    row->addWidget(cancel);
    row->addStretch();
    return row;
}

QFrame* alarmFrame(QWidget* parent, QLabel*& infoLabel, QLabel*& warningLabel)
{
    QFrame* frame = raisedPanel(parent, "dialogAlarmFrame");
    auto* row = new QHBoxLayout(frame);
    row->setObjectName(QStringLiteral("alarmLayout"));
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(10);
    auto* infoColumn = new QVBoxLayout();
    infoColumn->setObjectName(QStringLiteral("infoLayout"));
    infoLabel = new QLabel(frame);
    infoLabel->setObjectName(QStringLiteral("infoLabel"));
    infoLabel->setFixedSize(20, 20);
    infoLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    infoColumn->addWidget(infoLabel);
    // The stretch takes the height left over when the warning wraps, so the icon stays at the top.
    infoColumn->addStretch();
    row->addLayout(infoColumn);
    warningLabel = new QLabel(frame);
    warningLabel->setObjectName(QStringLiteral("warningLabel"));
    // A fixed width gives the wrapping a known line length. The row comes to 5 + 20 + 10 + 240 + 5
    // = 280 px across.
    warningLabel->setFixedWidth(240);
    warningLabel->setStyleSheet(QStringLiteral("font-size: 11px;"));
    warningLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    warningLabel->setWordWrap(true);
    row->addWidget(warningLabel);
    return frame;
}
} // namespace PinDialogParts
