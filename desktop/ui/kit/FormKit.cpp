/*
 * Builds the widgets and layouts that form dialogs are assembled from, and shows the result of a
 * field check. Free functions make single parts and hand extra pointers back through reference or
 * pointer parameters; Column stacks such parts from top to bottom in a panel, and ConfirmForm
 * wraps a Column with fixed closing rows and a hint box. Widgets are owned by their Qt parents, so
 * the pointers kept here are only for access. ConfirmForm needs begin, then the caller's rows,
 * then end, because rows appear in the order they are added.
 */
#include "FormKit.h"

#include "Configuration.h"
#include "QZedkaBalloonTip.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace FormKit
{
namespace
{
QPushButton* pointingButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The zero spacing makes the right widget touch the field. The row is created without a parent;
// addLayout gives it to `rows`.
void addSideBySide(QVBoxLayout* rows, QWidget* left, QWidget* right)
{
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(left);
    row->addWidget(right);
    rows->addLayout(row);
}

// A stretch, or a growing spacer `width` px wide.
void addEnd(QHBoxLayout* row, int width)
{
    // The default `ends` of buttonRow is a pair of zeros, which is how it comes to plain
    // stretches. A spacer differs in that its width is also its preferred size.
    if (width == 0)
        row->addStretch();
    else
        row->addItem(new QSpacerItem(width, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

void nameLayout(QLayout* layout, const char* name)
{
    if (name != nullptr)
        layout->setObjectName(QString::fromLatin1(name));
}
} // namespace

QFrame* raisedPanel(QWidget* parent, const char* name)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

// The layout is handed back through `layout` for the caller to fill. The fixed width also sets the
// maximum width that setWrappedTitle measures against: a 290 panel leaves 290 - 30 - 30 = 230 px
// for a title.
QFrame* mainFrame(QWidget* parent, int width, int spacing, QVBoxLayout*& layout, const char* layoutName)
{
    QFrame* frame = raisedPanel(parent, "dialogMainFrame");
    frame->setFixedWidth(width);
    layout = new QVBoxLayout(frame);
    nameLayout(layout, layoutName);
    layout->setContentsMargins(30, 15, 30, 15);
    layout->setSpacing(spacing);
    return frame;
}

QFrame* gridMainFrame(QDialog* dialog, const char* name, const QMargins& margins, QGridLayout*& gridLayout,
                      QGridLayout*& gridLayout_2, QVBoxLayout*& verticalLayout)
{
    // A name the dialog already has is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromLatin1(name));
    dialog->resize(800, 600);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    QFrame* frame = raisedPanel(dialog, "dialogMainFrame");
    // Equal minimum and maximum fix the width, and setWrappedTitle reads the maximum as the
    // panel's width.
    frame->setMinimumWidth(290);
    frame->setMaximumWidth(290);
    // As tall as its rows, centred over the window.
    frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    gridLayout->addWidget(frame, 0, 0);
    gridLayout_2 = new QGridLayout(frame);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    gridLayout_2->setContentsMargins(margins);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    gridLayout_2->addLayout(verticalLayout, 0, 0);
    return frame;
}

QLabel* titleLabel(QWidget* parent, bool wordWrap, Qt::TextFormat format)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("titleLabel"));
    if (format != Qt::AutoText)
        label->setTextFormat(format);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    label->setAlignment(Qt::AlignCenter);
    if (wordWrap)
        label->setWordWrap(true);
    return label;
}

// Copies the text word by word and puts a zero-width space between the characters of each word
// wider than the panel's inner width, giving word wrap a place to break. The label's text may
// therefore be longer than `text`, so don't compare or copy it as the original. The title must
// already sit in its panel, with the panel's layout and margins set, for the room to be right.
void setWrappedTitle(QLabel* title, const QString& text)
{
    // The style sheet's 18 px font reaches font() only once the label is polished; without this
    // the words would be measured in the default font.
    title->ensurePolished();
    QWidget* panel = title->parentWidget();
    // Without a parent panel the room is practically unlimited and no word is broken.
    int room = panel != nullptr ? panel->maximumWidth() : QWIDGETSIZE_MAX;
    if (panel != nullptr && panel->layout() != nullptr)
    {
        const QMargins margins = panel->layout()->contentsMargins();
        room -= margins.left() + margins.right();
    }
    const QFontMetrics metrics(title->font());
    QString wrapped;
    QString word;
    auto flush = [&]
    {
        // A word that fits is copied unchanged. In a wider one the break goes before each
        // character except the first, so "ABC" gets two.
        if (metrics.horizontalAdvance(word) > room)
            for (int i = 0; i < word.size(); ++i)
                wrapped += (i > 0 ? QString(QChar(0x200B)) : QString()) + word.at(i);
        else
            wrapped += word;
        word.clear();
    };
    for (const QChar c : text)
    {
        if (c.isSpace())
        {
            flush();
            // White space is kept as it is, line breaks and repeated spaces included.
            wrapped += c;
        }
        else
            word += c;
    }
    // The last word has no space after it to trigger the flush, so it would be lost here.
    flush();
    title->setText(wrapped);
}

QLabel* fieldLabel(QWidget* parent, const char* name, Qt::Alignment alignment, int height)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    if (height != 0)
        label->setFixedHeight(height);
    label->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    if (alignment != Qt::Alignment())
        label->setAlignment(alignment);
    return label;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, QLineEdit::EchoMode echo)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(27);
    edit->setEchoMode(echo);
    return edit;
}

QLabel* statusLabel(QWidget* parent, const char* name, int pointSize, bool white)
{
    auto* status = new QLabel(parent);
    status->setObjectName(QString::fromLatin1(name));
    status->setFixedSize(27, 21);
    if (pointSize != 0)
    {
        // Changing a copy of the label's own font keeps its family and weight.
        QFont font = status->font();
        font.setPointSize(pointSize);
        status->setFont(font);
    }
    if (white)
        status->setStyleSheet(QStringLiteral("color:white"));
    return status;
}

QLineEdit* fileEdit(QWidget* parent)
{
    return lineEdit(parent, "fileEdit");
}

QPushButton* fileButton(QWidget* parent)
{
    QPushButton* button = pointingButton(parent, "fileButton");
    button->setFixedSize(27, 27);
    return button;
}

QCheckBox* checkBox(QWidget* parent, const char* name)
{
    auto* box = new QCheckBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    return box;
}

// The buttons belong to `parent`, but the returned row has no owner until the caller adds it to a
// layout. Neither button gets a text here; the caller sets it.
QHBoxLayout* buttonRow(QWidget* parent, const char* layoutName, int spacing, bool okIsDefault,
                       QPushButton*& ok, QPushButton** cancel, const QPair<int, int>& ends)
{
    auto* row = new QHBoxLayout();
    nameLayout(row, layoutName);
    row->setSpacing(spacing);
    addEnd(row, ends.first);
    ok = pointingButton(parent, "okButton");
    ok->setDefault(okIsDefault);
    row->addWidget(ok);
    if (cancel != nullptr)
    {
        *cancel = pointingButton(parent, "cancelButton");
        row->addWidget(*cancel);
    }
    addEnd(row, ends.second);
    return row;
}

// Connecting by name looks up the dialog's children by object name, matching slots such as
// on_okButton_clicked, so call this after all children exist and are named. Call it once: a second
// call would connect the slots again and run them twice per signal.
void connectCancel(QDialog* dialog, QPushButton* cancelButton)
{
    QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}

// Both placings keep the icon level with the first line of a long warning: the column form by a
// stretch under the icon, the other by top alignment. The icon's picture and the warning's text
// are left to the caller.
QFrame* alarmFrame(QWidget* parent, AlarmLayout placing, int warningWidth, QLabel*& infoLabel,
                   QLabel*& warningLabel, bool framed)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("dialogAlarmFrame"));
    if (framed)
        frame->setFrameShape(QFrame::StyledPanel);
    const bool column = placing == AlarmLayout::IconColumn;
    if (column)
        frame->setFrameShadow(QFrame::Raised);
    auto* row = new QHBoxLayout(frame);
    nameLayout(row, column ? "alarmLayout" : nullptr);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(10);
    infoLabel = new QLabel(frame);
    infoLabel->setObjectName(QStringLiteral("infoLabel"));
    infoLabel->setFixedSize(20, 20);
    if (column)
    {
        auto* infoColumn = new QVBoxLayout();
        infoColumn->setObjectName(QStringLiteral("infoLayout"));
        infoLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        infoColumn->addWidget(infoLabel);
        infoColumn->addStretch();
        row->addLayout(infoColumn);
    }
    else
    {
        row->addWidget(infoLabel, 0, Qt::AlignTop);
    }
    warningLabel = new QLabel(frame);
    warningLabel->setObjectName(QStringLiteral("warningLabel"));
    // With a fixed width and word wrap, a longer warning makes the frame taller, not wider.
    warningLabel->setFixedWidth(warningWidth);
    warningLabel->setStyleSheet(QStringLiteral("font-size: 11px;"));
    if (column)
        warningLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    warningLabel->setWordWrap(true);
    row->addWidget(warningLabel);
    return frame;
}

// Installs the dialog's top-level layout, so the dialog must not have one yet.
void centre(QDialog* dialog, QWidget* content)
{
    dialog->resize(800, 600);
    // The dialog's own class name is the translation context, so each dialog class uses its own
    // translation of the title.
    dialog->setWindowTitle(QCoreApplication::translate(dialog->metaObject()->className(), "Dialog"));
    auto* outer = new QGridLayout(dialog);
    outer->addWidget(content, 0, 0, Qt::AlignCenter);
}

// Stretches on all four sides take up the spare room, so the column keeps its preferred size in
// the middle as the dialog grows. Like centre, it needs a dialog without a layout.
QVBoxLayout* centredColumn(QDialog* dialog)
{
    dialog->resize(800, 600);
    auto* outer = new QVBoxLayout(dialog);
    auto* middle = new QHBoxLayout();
    auto* column = new QVBoxLayout();
    outer->addStretch();
    middle->addStretch();
    middle->addLayout(column);
    middle->addStretch();
    outer->addLayout(middle);
    outer->addStretch();
    return column;
}

Column::Column(QWidget* parent, int width)
{
    // This sets `rows` as well as `panel`, so it has to come before anything is added.
    panel = mainFrame(parent, width, 6, rows, nullptr);
    // The qualification is needed because the member titleLabel hides the function of the same
    // name.
    titleLabel = FormKit::titleLabel(panel, true);
    rows->addWidget(titleLabel);
}

QLabel* Column::caption(const char* name)
{
    QLabel* label = fieldLabel(panel, name);
    rows->addWidget(label);
    return label;
}

// Without `statusName` the field takes the full row and `status` is left untouched. With it,
// `status` must point to a variable, as the new label is stored there.
QLineEdit* Column::field(const char* name, QLineEdit::EchoMode echo, const char* statusName, QLabel** status)
{
    QLineEdit* edit = lineEdit(panel, name, echo);
    if (statusName == nullptr)
    {
        rows->addWidget(edit);
        return edit;
    }
    *status = statusLabel(panel, statusName);
    addSideBySide(rows, edit, *status);
    return edit;
}

QLineEdit* Column::fileField(QPushButton** chooser)
{
    QLineEdit* edit = fileEdit(panel);
    *chooser = fileButton(panel);
    addSideBySide(rows, edit, *chooser);
    return edit;
}

// `okButton` must not be null; a null `cancelButton` is passed on and leaves Cancel out.
void Column::buttons(QPushButton** okButton, QPushButton** cancelButton)
{
    rows->addLayout(buttonRow(panel, nullptr, 30, true, *okButton, cancelButton));
}

// The frame is filled here but gets its place in the dialog only in end. The returned Column stays
// owned by this form, so the reference is valid only as long as the form lives and begin isn't
// called again.
Column& ConfirmForm::begin(QDialog* dialog, const char* name)
{
    dialog->setObjectName(QString::fromLatin1(name));
    frame = new QFrame(dialog);
    frame->setObjectName(QStringLiteral("frame"));
    outer = new QVBoxLayout(frame);
    // Without margins the panel and the hint box share the frame's left edge.
    outer->setContentsMargins(0, 0, 0, 0);
    column = std::make_unique<Column>(frame, 290);
    outer->addWidget(column->panel);
    return *column;
}

// Call it once, after begin and after the caller's own rows: the product and Confirm rows are
// appended below whatever the column holds by then.
void ConfirmForm::end(QDialog* dialog)
{
    ProductNameLabel = column->caption("ProductNameLabel");
    productName = column->field("productName", QLineEdit::Normal);
    productName->setReadOnly(true);
    productName->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
    column->buttons(&okButton, nullptr);

    // Icon 20, gap 10, warning 240 and margins 5 + 5 come to 280 px, within the panel's 290.
    dialogAlarmFrame = alarmFrame(frame, AlarmLayout::IconBeside, 240, infoLabel, warningLabel);
    dialogAlarmFrame->setFrameShadow(QFrame::Raised);
    infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    outer->addWidget(dialogAlarmFrame);
    centre(dialog, frame);
}

// Counting UTF-32 code points makes "a" followed by an emoji outside the basic plane 2, where
// QString::size() gives 3. Use it for length limits shown to the user.
int characterCount(const QString& text)
{
    return text.toUcs4().size();
}

// The pictures are loaded once here, so one object can serve many checks, but it keeps the paths'
// theme as it was at construction. QPixmap needs the GUI application to exist first.
CheckIcons::CheckIcons()
    : okIcon(themeFilePath(QStringLiteral("icons/icon_correct.png"))),
      errorIcon(themeFilePath(QStringLiteral("icons/icon_wrong.png")))
{
}

bool showCheck(QZedkaBalloonTip* balloon, QWidget* field, QLabel* status, const QString& message,
               const CheckIcons& icons, Message text)
{
    // A message of only spaces counts as fine when trimmed, but as an error with AsIs.
    const QString shown = text == Message::Trimmed ? message.trimmed() : message;
    if (shown.isEmpty())
    {
        // The balloon passed in is hidden even if it was last played for another field.
        balloon->setVisible(false);
        status->setPixmap(icons.okIcon);
        return true;
    }
    balloon->play(shown, field);
    status->setPixmap(icons.errorIcon);
    return false;
}
} // namespace FormKit
