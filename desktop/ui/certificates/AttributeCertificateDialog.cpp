/*
 * Builds a one-field form and closes it with a result that tells its owner how the request went.
 * The constructor has the Ui struct create the widgets, then adds a balloon and a wait dialog that
 * the slots share. Each edit of the field is checked at once and reported through the balloon and
 * the status icon. The reply slots end the dialog: a failure shows its message and gives 0, the
 * same result as Cancel, while a completed reply gives 1.
 */
#include "AttributeCertificateDialog.h"

#include "Configuration.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 11;
const char* const className = "AttributeCertificateDialog";
} // namespace

namespace Ui
{
// Plain pointers with no values until setupUi has run, so nothing may read them earlier. The
// widgets belong to the dialog's object tree; deleting this struct frees none of them.
struct AttributeCertificateDialog
{
    QGridLayout* gridLayout;
    QFrame* frame;
    QGridLayout* gridLayout_3;
    QVBoxLayout* verticalLayout_2;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout_4;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QLabel* HolderLabel;
    QHBoxLayout* horizontalLayout_13;
    QLineEdit* holderText;
    QLabel* reqIdStatus;
    QHBoxLayout* horizontalLayout;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        // A name given by the caller beforehand is kept.
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("AttributeCertificateDialog"));
        dialog->resize(800, 600);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        frame = FormKit::raisedPanel(dialog, "frame");
        // As tall as its rows, centred over the window, as the import dialogs' panel.
        frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        gridLayout_3 = new QGridLayout(frame);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        // Only the left margin is replaced, by 30; the other three are read back first so that
        // they stay as the style set them.
        const QMargins margins = gridLayout_3->contentsMargins();
        gridLayout_3->setContentsMargins(30, margins.top(), margins.right(), margins.bottom());
        // Made without a parent: the addLayout call further down hands it to gridLayout_3, which
        // then owns it.
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        dialogMainFrame = FormKit::raisedPanel(frame, "dialogMainFrame");
        // With the side margins of 30 set below, at most 290 - 60 = 230 pixels remain for the
        // field and its status icon together.
        dialogMainFrame->setFixedWidth(290);
        gridLayout_4 = new QGridLayout(dialogMainFrame);
        gridLayout_4->setObjectName(QStringLiteral("gridLayout_4"));
        gridLayout_4->setContentsMargins(30, 15, 30, 15);
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(6);
        titleLabel = FormKit::titleLabel(dialogMainFrame, true);
        verticalLayout->addWidget(titleLabel);
        verticalLayout->addItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));
        HolderLabel = FormKit::fieldLabel(dialogMainFrame, "HolderLabel");
        verticalLayout->addWidget(HolderLabel);
        horizontalLayout_13 = new QHBoxLayout();
        horizontalLayout_13->setObjectName(QStringLiteral("horizontalLayout_13"));
        holderText = FormKit::lineEdit(dialogMainFrame, "holderText");
        horizontalLayout_13->addWidget(holderText);
        reqIdStatus = FormKit::statusLabel(dialogMainFrame, "reqIdStatus", 9);
        horizontalLayout_13->addWidget(reqIdStatus);
        verticalLayout->addLayout(horizontalLayout_13);
        verticalLayout->addItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));
        // Sets both button pointers, which the texts below rely on.
        horizontalLayout = FormKit::buttonRow(dialogMainFrame, "horizontalLayout", 30, true, okButton,
                                              &cancelButton, {18, 13});
        verticalLayout->addLayout(horizontalLayout);
        gridLayout_4->addLayout(verticalLayout, 0, 0);
        verticalLayout_2->addWidget(dialogMainFrame);
        gridLayout_3->addLayout(verticalLayout_2, 0, 0);
        gridLayout->addWidget(frame, 0, 0);

        dialog->setWindowTitle(QApplication::translate("AttributeCertificateDialog", "Dialog"));
        // The context and the English text together are the key for the translation; a change to
        // either one shows the English text until the catalogue follows.
        titleLabel->setText(
            QApplication::translate("AttributeCertificateDialog", "Synchronize with Quandel"));
        HolderLabel->setText(QApplication::translate("AttributeCertificateDialog", "Holder"));
        okButton->setText(QApplication::translate("AttributeCertificateDialog", "OK"));
        cancelButton->setText(QApplication::translate("AttributeCertificateDialog", "Cancel"));
        // Connects slots named on_<object name>_<signal> to the children found at this moment. It
        // must therefore come after the widgets are made, and renaming "holderText" would silently
        // cut off its slot.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

AttributeCertificateDialog::AttributeCertificateDialog(void* context, QWidget* parent)
    : QBaseDialog(parent), form(new Ui::AttributeCertificateDialog), context(context)
{
    LogScope scope(logCategory, "AttributeCertificateDialog", className);
    form->setupUi(this);
    // The field starts empty, which the check counts as an error, so the icon says so before the
    // first key is pressed. The balloon stays hidden until then.
    form->reqIdStatus->setPixmap(icons.errorIcon);
    balloon = new QZedkaBalloonTip(this);
    QFont font = QApplication::font();
    font.setPixelSize(12);
    balloon->configure(10, QColor(readSetting(QStringLiteral("Theme/ALARM_COLOR_MEDIUM"))), Qt::white,
                       QColor(readSetting(QStringLiteral("Theme/ALARM_FONTCOLOR"))), font);
    balloon->hide();
    form->holderText->setFocus();
    waitDialog = new QWaitDialog(tr("Login..."), this, 1.0);
}

// Deleting the balloon and the wait dialog here also takes them out of any parent's child list, so
// the base class does not delete them again. The form's widgets go later, with the dialog itself.
AttributeCertificateDialog::~AttributeCertificateDialog()
{
    balloon->close();
    delete balloon;
    delete waitDialog;
    delete form;
}

void AttributeCertificateDialog::on_cancelButton_clicked()
{
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << QStringLiteral("Button 'Cancel' was pressed.");
    done(0);
}

void AttributeCertificateDialog::on_okButton_clicked() {}

// Qt sends textEdited for the user's changes only, so text set by code would not pass through this
// check.
void AttributeCertificateDialog::on_holderText_textEdited(QString holder)
{
    const int length = form->holderText->text().size();
    form->okButton->setEnabled(length >= 1 && length <= 80);
    QString message;
    if (holder.isEmpty())
        message += tr("The number is empty.\n");
    if (holder.size() > 10)
        message += tr("The number is too long.\n");
    FormKit::showCheck(balloon, form->holderText, form->reqIdStatus, message, icons);
}

// The message is shown while the dialog still exists to be its parent; only then are the wait
// dialog and this one closed, with the result Cancel gives.
void AttributeCertificateDialog::replyError(QString error)
{
    QMessageDialog::showError(error, this, nullptr);
    waitDialog->close();
    done(0);
}

void AttributeCertificateDialog::networkDestroyed()
{
    replyError(tr("The key or certificate is invalid."));
}

// The wait dialog is not closed here: its text changes to the import step, and it lives until the
// destructor deletes it.
void AttributeCertificateDialog::completeReply()
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << QStringLiteral("Complete Reply - No Errors.");
    waitDialog->setMessageWithoutAppend(tr("Importing certificate(s)..."));
    done(1);
}
