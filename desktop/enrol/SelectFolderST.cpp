/*
 * Lets the user pick a folder and type a password twice, and opens OK only when both are
 * acceptable. The folder comes from a chooser that is repeated until its choice passes the checks
 * or the user gives up; the passwords are checked at each edit and when their field gets the
 * focus. updateButtonsState alone decides on OK, while the balloon and the icons only explain. The
 * caller reads the folder and password from the dialog after it closes with 1.
 */
#include "SelectFolderST.h"

#include "FileDialogs.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int logCategory = 14;
const char* const className = "SelectFolderST";

// A folder the user may create files in; a file or a missing path is none.
bool writableFolder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info
    {
    };
    // stat follows links, so a link to a folder is accepted. Creating a file in a folder takes
    // write and search permission together, hence both bits.
    return ::stat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(name.constData(), W_OK | X_OK) == 0;
}

// Any entry of the name counts, a link too (dangling or not): the file is later
// written at this path and must never go through a link.
bool entryExists(const QString& path)
{
    struct stat info
    {
    };
    // lstat looks at the link itself. With stat a dangling link would fail and its name would pass
    // as free.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString withSlash(const QString& folder)
{
    // "/home/a" becomes "/home/a/", while "/" stays as it is, so a file name can be appended
    // directly.
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}
} // namespace

namespace Ui
{
struct SelectFolderST
{
    QLabel* titleLabel;
    QLabel* label1;
    QLineEdit* fileEdit;
    QPushButton* fileButton;
    QLabel* label2;
    QLineEdit* newPassword;
    QLabel* newPasswordStatus;
    QLabel* label_2;
    QLineEdit* confirmPassword;
    QLabel* confirmPasswordStatus;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("SelectFolderST"));
        FormKit::Column column(dialog, 290);
        titleLabel = column.titleLabel;
        label1 = column.caption("label1");
        // Two lines of explanation.
        label1->setMinimumHeight(0);
        label1->setMaximumHeight(QWIDGETSIZE_MAX);
        label1->setWordWrap(true);
        fileEdit = column.fileField(&fileButton);
        // Without focus and context menu the field takes no typing and no paste; its text is set
        // by code.
        fileEdit->setFocusPolicy(Qt::NoFocus);
        fileEdit->setContextMenuPolicy(Qt::NoContextMenu);
        label2 = column.caption("label2");
        newPassword =
            column.field("newPassword", QLineEdit::Password, "newPasswordStatus", &newPasswordStatus);
        label_2 = column.caption("label_2");
        confirmPassword = column.field("confirmPassword", QLineEdit::Password, "confirmPasswordStatus",
                                       &confirmPasswordStatus);
        column.buttons(&okButton, &cancelButton);
        FormKit::centre(dialog, column.panel);

        titleLabel->setText(QCoreApplication::translate("SelectFolderST", "Select Folder"));
        label1->setText(
            QCoreApplication::translate("SelectFolderST", "Select folder to store your\npkcs12 file"));
        label2->setText(QCoreApplication::translate("SelectFolderST", "P12 FIle Password"));
        label_2->setText(QCoreApplication::translate("SelectFolderST", "Re-enter P12 File Password"));
        okButton->setText(QCoreApplication::translate("SelectFolderST", "OK"));
        cancelButton->setText(QCoreApplication::translate("SelectFolderST", "Cancel"));
        // Links slots called on_<object name>_<signal> to the widgets, so it must come after the
        // fields exist. Changing "newPassword" or "confirmPassword" without its slot would cut the
        // link with no compile error.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

SelectFolderST::SelectFolderST(const QString& fileName, QWidget* parent)
    : QBaseDialog(parent), fileName(fileName), form(new Ui::SelectFolderST)
{
    LogScope scope(logCategory, "SelectFolderST", className);
    form->setupUi(this);
    form->okButton->setEnabled(false);
    chooserCaption = tr("Select SoftToken Folder");
    form->label1->setText(tr("Select folder to store your pkcs12 file"));
    // Both fields start empty and so start out as faulty.
    form->newPasswordStatus->setPixmap(icons.errorIcon);
    form->confirmPasswordStatus->setPixmap(icons.errorIcon);
    // This signal reports focus changes in the whole application, so the slot has to pick out the
    // two password fields itself.
    connect(qApp, &QApplication::focusChanged, this, &SelectFolderST::focusChanged);
    balloonTip = new QZedkaBalloonTip(this);
    configureValidationBalloon(balloonTip);
    form->newPassword->setFocus();
    updateButtonsState();
}

SelectFolderST::~SelectFolderST()
{
    // The base destructors delete the fields, and the focus leaving them must not reach
    // a dialog that is half gone.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    // Frees only the struct of pointers; the widgets belong to the dialog and go with it.
    delete form;
}

QString SelectFolderST::getFolderPath() const
{
    // Ends in a slash after a successful choice and is empty when there is none.
    return folderPath;
}

QString SelectFolderST::getPassword() const
{
    return form->newPassword->text();
}

void SelectFolderST::updateButtonsState()
{
    const QString pass = form->newPassword->text();
    const int length = FormKit::characterCount(pass);
    // Needs a chosen file, 4 to 18 characters and two equal entries: "abc" typed twice is refused,
    // "abcd" typed twice passes once a folder is set.
    form->okButton->setEnabled(!form->fileEdit->text().isEmpty() && length >= minPasswordLength &&
                               length <= maxPasswordLength && pass == form->confirmPassword->text());
}

void SelectFolderST::on_fileButton_clicked()
{
    LogScope scope(logCategory, "on_fileButton_clicked", className);
    bool accepted = false;
    while (!accepted)
    {
        // Each round first drops the earlier choice, so cancelling the chooser leaves no folder
        // and a disabled OK, even if a good one had been set before.
        form->fileEdit->clear();
        form->okButton->setEnabled(false);
        folderPath =
            FileDialogs::getExistingDirectory(this, chooserCaption, QCoreApplication::applicationDirPath());
        if (folderPath.isEmpty())
            break;
        if (!writableFolder(folderPath))
        {
            QMessageDialog::showError(tr("You don't have permissions to write in path\n'%1'").arg(folderPath),
                                      this, nullptr);
            continue;
        }
        // Folder "/home/a" and name "key.p12" give "/home/a/key.p12". The QFile serves as a holder
        // of the path; it is not opened here.
        file.setFileName(withSlash(folderPath) + fileName);
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "Full Path chosen =" << file.fileName();
        if (entryExists(file.fileName()))
        {
            QMessageDialog::showError(tr("The chosen folder already contains a file with the chosen name."),
                                      this, nullptr);
            continue;
        }
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "The file is chosen.";
        accepted = true;
    }
    if (!accepted)
    {
        folderPath.clear();
        return;
    }
    folderPath = withSlash(folderPath);
    form->fileEdit->setText(file.fileName());
    updateButtonsState();
}

void SelectFolderST::on_okButton_clicked()
{
    // OK is enabled only by updateButtonsState, so nothing is checked again here.
    done(1);
}

void SelectFolderST::on_cancelButton_clicked()
{
    done(0);
}

// Only the folder chooser fills the field.
void SelectFolderST::on_fileEdit_textEdited(QString)
{
    // Puts back the chosen path, or nothing if there is none, should an edit get through after
    // all.
    form->fileEdit->setText(folderPath.isEmpty() ? QString() : file.fileName());
    updateButtonsState();
}

QString SelectFolderST::lengthMessage(const QString& pass) const
{
    // An empty result means the length is fine. The message ends in a line break so that another
    // can follow it.
    const int length = FormKit::characterCount(pass);
    if (length >= minPasswordLength && length <= maxPasswordLength)
        return QString();
    return tr("Password must have length between\n%1 and %2 characters.\n")
        .arg(minPasswordLength)
        .arg(maxPasswordLength);
}

void SelectFolderST::on_newPassword_textEdited(QString pass)
{
    updateButtonsState();
    FormKit::showCheck(balloonTip, form->newPassword, form->newPasswordStatus, lengthMessage(pass), icons);
}

void SelectFolderST::on_confirmPassword_textEdited(QString pass)
{
    updateButtonsState();
    // Both faults can show together: "abc" against "abcd" is too short and also different, and
    // gives the two messages one after the other.
    QString message = lengthMessage(pass);
    if (pass != form->newPassword->text())
        message += tr("Password not equal to confirmed Password.\n");
    FormKit::showCheck(balloonTip, form->confirmPassword, form->confirmPasswordStatus, message, icons);
}

void SelectFolderST::focusChanged(QWidget*, QWidget* now)
{
    // Runs the same checks as an edit, so entering a field shows its state before a key is
    // pressed. Any other widget, null included, is ignored.
    if (now == form->confirmPassword)
        on_confirmPassword_textEdited(form->confirmPassword->text());
    else if (now == form->newPassword)
        on_newPassword_textEdited(form->newPassword->text());
}
