/*
 * Shows a modal information, question or error box and returns the user's answer. The static show
 * functions all go through run, which logs and records the text, then either returns an answer
 * queued by setNextAnswer or builds the dialog and executes it. The constructor lays out one
 * common form and adapts it from a table row chosen by the kind. A box given a manager closes
 * itself when the slots change, and an error box can save its text to a file. The queue and the
 * record are shared by the whole process.
 */
#include "QMessageDialog.h"

#include "Configuration.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"

#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextCodec>
#include <QTextEdit>
#include <QTextStream>
#include <QVBoxLayout>

namespace
{
const int logCategory = 9;
const char* const className = "QMessageDialog";

// Answers waiting for the next boxes, first in, first out. While one is left, run shows no dialog.
QList<int> pendingAnswers;
// Each box passed to run, answered from the queue or really shown, until clearShownBoxes empties
// the list.
QList<QMessageDialog::ShownBox> boxes;

// What sets one kind of box apart. The three texts are untranslated keys, and the background and
// colour fields are names of settings, not colours; both are looked up when a box is built.
struct KindRow
{
    const char* title;
    const char* ok;
    const char* cancel; // null: hidden
    // Whether the button that saves the text to a file stays visible.
    bool save;
    const char* background;
    const char* icon;
    const char* textColour;
    const char* titleColour;
};

// Indexed directly by the kind, so the rows must stay in the order of the kind values: a new kind
// needs its row at the matching place and the range check in the constructor widened.
// QT_TRANSLATE_NOOP only marks the texts for translation; the constructor's tr() does the lookup,
// so the language in force at that time counts.
const KindRow kindRows[] = {
    {QT_TRANSLATE_NOOP("QMessageDialog", "Information"), QT_TRANSLATE_NOOP("QMessageDialog", "Close"),
     nullptr, false, "Theme/PRIMARY_COLOR_LIGHT", "common/icon_information.png",
     "Theme/INFORMATION_FONTCOLOR", "Theme/INFORMATION_TITLE_FONTCOLOR"},
    {QT_TRANSLATE_NOOP("QMessageDialog", "Question"), QT_TRANSLATE_NOOP("QMessageDialog", "Yes"),
     QT_TRANSLATE_NOOP("QMessageDialog", "No"), false, "Theme/PRIMARY_COLOR_LIGHT", "icons/icon_question.png",
     "Theme/QUESTION_FONTCOLOR", "Theme/QUESTION_TITLE_FONTCOLOR"},
    {QT_TRANSLATE_NOOP("QMessageDialog", "Error"), QT_TRANSLATE_NOOP("QMessageDialog", "Close"), nullptr,
     true, "Theme/ERROR_COLOR_MEDIUM", "icons/icon_error.png", "Theme/ERROR_FONTCOLOR",
     "Theme/ERROR_TITLE_FONTCOLOR"},
};
} // namespace

namespace Ui
{
// Holds plain pointers into the widget tree. The dialog owns the widgets through their parents, so
// this struct deletes nothing.
struct QMessageDialog
{
    QGridLayout* gridLayout_2;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout_2;
    QLabel* messageIcon;
    QLabel* titleLabel;
    QTextEdit* message;
    QHBoxLayout* horizontalLayout;
    QFrame* frame;
    QFrame* frame_2;
    QGridLayout* gridLayout_3;
    QHBoxLayout* horizontalLayout_3;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QPushButton* saveButton;

    // Builds the form with all three buttons visible and neutral texts; the constructor then hides
    // and renames by kind. Object names matter here: the style sheet of the frame and the slot of
    // the save button are both matched by them.
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QMessageDialog"));
        dialog->resize(800, 600);
        gridLayout_2 = new QGridLayout(dialog);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        dialogMainFrame = new QFrame(dialog);
        dialogMainFrame->setObjectName(QStringLiteral("dialogMainFrame"));
        dialogMainFrame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        dialogMainFrame->setMinimumSize(340, 0);
        // 16777215 is Qt's QWIDGETSIZE_MAX, meaning no upper limit. The width is pinned to 340,
        // while the Fixed policy lets the height follow the layout's size hint.
        dialogMainFrame->setMaximumSize(340, 16777215);
        dialogMainFrame->setFrameShape(QFrame::StyledPanel);
        dialogMainFrame->setFrameShadow(QFrame::Raised);
        gridLayout = new QGridLayout(dialogMainFrame);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        gridLayout->setContentsMargins(25, 15, 25, 15);
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(15);
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        messageIcon = new QLabel(dialogMainFrame);
        messageIcon->setObjectName(QStringLiteral("messageIcon"));
        messageIcon->setFixedSize(20, 20);
        horizontalLayout_2->addWidget(messageIcon);
        titleLabel = new QLabel(dialogMainFrame);
        titleLabel->setObjectName(QStringLiteral("titleLabel"));
        titleLabel->setStyleSheet(QStringLiteral("font-size: 18px;"));
        titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        horizontalLayout_2->addWidget(titleLabel);
        verticalLayout->addLayout(horizontalLayout_2);
        message = new QTextEdit(dialogMainFrame);
        message->setObjectName(QStringLiteral("message"));
        message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        message->setMinimumSize(0, 100);
        // Minimum and maximum agree, so the text area stays 100 px high however long the message
        // is; longer text scrolls inside it.
        message->setMaximumSize(16777215, 100);
        message->setFocusPolicy(Qt::NoFocus);
        // A text edit is a scroll area whose viewport lies under the mouse, so the cursor has to
        // be set on the viewport.
        message->viewport()->setCursor(Qt::PointingHandCursor);
        message->setStyleSheet(QStringLiteral("border:none; background:transparent;font-size: 11px;"));
        verticalLayout->addWidget(message);
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(5);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        // The buttons' holders draw no frame: a panel's 1-px edge around the buttons read as a
        // stray box wider than them.
        frame = new QFrame(dialogMainFrame);
        frame->setObjectName(QStringLiteral("frame"));
        frame->setFrameShape(QFrame::NoFrame);
        horizontalLayout->addWidget(frame);
        frame_2 = new QFrame(dialogMainFrame);
        frame_2->setObjectName(QStringLiteral("frame_2"));
        frame_2->setMinimumHeight(20);
        frame_2->setFrameShape(QFrame::NoFrame);
        gridLayout_3 = new QGridLayout(frame_2);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        gridLayout_3->setContentsMargins(0, 0, 0, 0);
        horizontalLayout_3 = new QHBoxLayout();
        horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
        okButton = new QPushButton(frame_2);
        okButton->setObjectName(QStringLiteral("okButton"));
        okButton->setCursor(Qt::PointingHandCursor);
        // Enter presses this button, so in a question it answers Yes.
        okButton->setDefault(true);
        horizontalLayout_3->addWidget(okButton);
        horizontalLayout_3->addItem(new QSpacerItem(5, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        cancelButton = new QPushButton(frame_2);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        cancelButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout_3->addWidget(cancelButton);
        horizontalLayout_3->addItem(new QSpacerItem(5, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        saveButton = new QPushButton(frame_2);
        saveButton->setObjectName(QStringLiteral("saveButton"));
        saveButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout_3->addWidget(saveButton);
        gridLayout_3->addLayout(horizontalLayout_3, 0, 0, 1, 1);
        horizontalLayout->addWidget(frame_2);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(horizontalLayout);
        gridLayout->addLayout(verticalLayout, 0, 0, 1, 1);
        gridLayout_2->addWidget(dialogMainFrame, 0, 0, 1, 1);

        dialog->setWindowTitle(QCoreApplication::translate("QMessageDialog", "Dialog"));
        okButton->setText(QCoreApplication::translate("QMessageDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QMessageDialog", "Cancel"));
        saveButton->setText(QCoreApplication::translate("QMessageDialog", "Save to File"));
        titleLabel->setText(QCoreApplication::translate("QMessageDialog", "Information"));

        // These two decide the result of exec(): reject gives 0 and accept gives 1.
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        QObject::connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
        // Binds on_saveButton_clicked to saveButton by name, which works only because the button
        // already exists and has been named. Renaming either one breaks the link.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// A kind outside the known range skips the table: the box keeps the texts from setupUi, shows all
// three buttons and has no icon. The form must be set up first, since everything after it works on
// its widgets.
QMessageDialog::QMessageDialog(const QString& text, int kind, QPKCSManager* manager, QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QMessageDialog)
{
    form->setupUi(this);
    LogScope scope(logCategory, "QMessageDialog", className);
    // Covers the parent before the first show. Without a parent the 800 x 600 from setupUi stays.
    if (parent != nullptr)
        resize(parent->size());
    this->kind = kind;
    // Plain text, so that markup in a message is shown as written and not interpreted.
    form->message->setPlainText(text);
    form->message->setReadOnly(true);
    QPixmap icon;
    if (kind >= Information && kind <= Error)
    {
        const KindRow& row = kindRows[kind];
        form->titleLabel->setText(tr(row.title));
        form->okButton->setText(tr(row.ok));
        if (row.cancel != nullptr)
            form->cancelButton->setText(tr(row.cancel));
        else
            form->cancelButton->hide();
        if (!row.save)
            form->saveButton->hide();
        // The selector names the one frame. Labels and the text edit are QFrames too, so a bare
        // QFrame rule would paint the background on them as well.
        form->dialogMainFrame->setStyleSheet(
            QStringLiteral("QFrame#dialogMainFrame{background: %1;}").arg(readSetting(row.background)));
        icon = QPixmap(themeFilePath(row.icon));
        // setStyleSheet replaces the whole sheet, so the colour is appended to the old text to
        // keep the border, background and font size set in setupUi.
        form->message->setStyleSheet(form->message->styleSheet() +
                                     QStringLiteral(";color:%1;").arg(readSetting(row.textColour)));
        form->titleLabel->setStyleSheet(form->titleLabel->styleSheet() +
                                        QStringLiteral(";color:%1;").arg(readSetting(row.titleColour)));
        // Click focus replaces the NoFocus from setupUi, which the other kinds keep.
        if (kind == Error)
        {
            // The error text can be selected and copied, without a caret.
            form->message->setFocusPolicy(Qt::ClickFocus);
            form->message->setCursorWidth(0);
        }
    }
    form->messageIcon->setPixmap(icon);
    // Without a manager the box stays until the user answers. Qt drops the connection when the
    // dialog is destroyed.
    if (manager != nullptr)
        connect(manager, &QPKCSManager::slotsChanged, this, &QMessageDialog::slotsChanged);
}

// Frees only the struct of pointers; the widgets go afterwards, as children of the dialog.
QMessageDialog::~QMessageDialog()
{
    delete form;
}

QString QMessageDialog::messageText() const
{
    return form->message->toPlainText();
}

// Every kind takes an answer from the queue, information and error boxes included, so a queue must
// count them too. With 1 and then 0 queued, the first box returns 1, the second 0, and the third
// is really shown.
int QMessageDialog::run(const QString& text, int kind, QWidget* parent, QPKCSManager* manager)
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << text;
    // Recorded before the queue is looked at, so that boxes answered from it are listed as well.
    boxes.append({kind, text});
    if (!pendingAnswers.isEmpty())
        return pendingAnswers.takeFirst();
    // Lives on the stack: exec() blocks in its own event loop until the box is finished, and the
    // dialog is gone when run returns.
    QMessageDialog dialog(text, kind, manager, parent);
    return dialog.exec();
}

void QMessageDialog::showInformation(const QString& text, QWidget* parent, QPKCSManager* manager)
{
    run(text, Information, parent, manager);
}

void QMessageDialog::showError(const QString& text, QWidget* parent, QPKCSManager* manager)
{
    run(text, Error, parent, manager);
}

// 1 means Yes. 0 means No, but also a box dismissed with Escape or closed by a slot change, so
// callers should treat 0 as "do not go on".
int QMessageDialog::showQuestion(const QString& text, QWidget* parent, QPKCSManager* manager)
{
    return run(text, Question, parent, manager);
}

// Answers add up in call order. Use the values exec() would give: 1 for OK or Yes, 0 for No.
void QMessageDialog::setNextAnswer(int answer)
{
    pendingAnswers.append(answer);
}

// Returned by value, so a later clearShownBoxes does not empty the caller's list.
QList<QMessageDialog::ShownBox> QMessageDialog::shownBoxes()
{
    return boxes;
}

// Drops unused answers too; one left over would silently answer the next box.
void QMessageDialog::clearShownBoxes()
{
    boxes.clear();
    pendingAnswers.clear();
}

// Any change closes the box, whichever slot it concerns, so the arguments stay unnamed. The result
// 0 equals that of reject, and a question cut short this way counts as No.
void QMessageDialog::slotsChanged(CK_ULONG, int)
{
    done(0);
}

void QMessageDialog::on_saveButton_clicked()
{
    LogScope scope(logCategory, "on_saveButton_clicked", className);
    const QString name =
        appendFileExtension(FileDialogs::getSaveFileName(this, tr("Save Error Details"), QString(),
                                                         QStringLiteral("Text File (*.txt)")),
                            QStringLiteral(".txt"));
    // With no name there is nothing to save: the error box stays open and no message appears.
    if (name.isEmpty())
        return;
    QFile file(name);
    // An existing file is emptied on opening. A failure opens a second error box over this one,
    // without a manager, so a slot change does not close it. The path is joined on after arg() has
    // run, so a "%1" in a file name is left as it is.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
    {
        // The file merely failed to open: the access code says so.
        showError(tr("Failed to save error. Cannot access file (0x%1).")
                          .arg(quint32(ZEDKA_FILE_ACCESS_FAILED), 0, 16) +
                      QStringLiteral("\r\n\r\n") + name,
                  this, nullptr);
        return;
    }
    QTextStream stream(&file);
    // Codec and byte order mark must be set before the first write. The mark tells a reader the
    // byte order of the UTF-16 text.
    stream.setCodec("UTF-16");
    stream.setGenerateByteOrderMark(true);
    stream << form->message->toPlainText();
    // The stream holds text in its own buffer; flushing hands it to the file while that is still
    // open.
    stream.flush();
    file.close();
}
