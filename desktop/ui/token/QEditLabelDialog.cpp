#include "QEditLabelDialog.h"

#include "Features.h"
#include "FormKit.h"
#include "Log.h"
#include "QPKCSManager.h"
#include "QWaitDialog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace
{
const int logCategory = 9;
const char* const className = "QEditLabelDialog";
} // namespace

namespace Ui
{
struct QEditLabelDialog
{
    QGridLayout* gridLayout_2;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QLineEdit* labelEdit;
    QHBoxLayout* horizontalLayout;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        dialogMainFrame = FormKit::gridMainFrame(dialog, "QEditLabelDialog", QMargins(30, 15, 30, 15),
                                                 gridLayout_2, gridLayout, verticalLayout);
        verticalLayout->setSpacing(15);
        titleLabel = FormKit::titleLabel(dialogMainFrame);
        verticalLayout->addWidget(titleLabel);
        verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
        labelEdit = FormKit::lineEdit(dialogMainFrame, "labelEdit");
        verticalLayout->addWidget(labelEdit);
        horizontalLayout =
            FormKit::buttonRow(dialogMainFrame, "horizontalLayout", 30, true, okButton, &cancelButton);
        verticalLayout->addLayout(horizontalLayout);

        dialog->setWindowTitle(QCoreApplication::translate("QEditLabelDialog", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("QEditLabelDialog", "Edit Label"));
        okButton->setText(QCoreApplication::translate("QEditLabelDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QEditLabelDialog", "Cancel"));

        FormKit::connectCancel(dialog, cancelButton);
    }
};
} // namespace Ui

QEditLabelDialog::QEditLabelDialog(Features* worker, QPKCSManager* tokenManager, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE object, QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QEditLabelDialog)
{
    LogScope scope(logCategory, "QEditLabelDialog", className);
    this->worker = worker;
    qRegisterMetaType<CK_ATTRIBUTE>("CK_ATTRIBUTE");
    qRegisterMetaType<CK_OBJECT_HANDLE>("CK_OBJECT_HANDLE");
    form->setupUi(this);
    pkcsManager = tokenManager;
    hSession = session;
    hObject = object;
    QVariant label;
    pkcsManager->getAttributeValue(hSession, hObject, CKA_LABEL, &label);
    form->labelEdit->setText(QString::fromUtf8(label.toByteArray()));
    // The label to edit is seen whole: the panel widens for a long one, up to 420 pixels.
    const int wanted = form->labelEdit->fontMetrics().horizontalAdvance(form->labelEdit->text()) + 20 + 60;
    if (wanted > form->dialogMainFrame->maximumWidth())
    {
        form->dialogMainFrame->setMaximumWidth(qMin(wanted, 420));
        form->dialogMainFrame->setMinimumWidth(qMin(wanted, 420));
    }
    form->labelEdit->setFocus(Qt::OtherFocusReason);
    connect(worker, &Features::done, this, &QEditLabelDialog::dones);
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &QEditLabelDialog::slotsChanged);
}

QEditLabelDialog::~QEditLabelDialog()
{
    delete form;
}

void QEditLabelDialog::setJobRunner(WorkerJobRunner runner)
{
    jobRunner = std::move(runner);
}

void QEditLabelDialog::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    hide();
    // The worker reads the label through pValue: the bytes stay here until it has answered.
    const QByteArray buffer = form->labelEdit->text().toUtf8();
    CK_ATTRIBUTE attribute{CKA_LABEL, const_cast<char*>(buffer.constData()), CK_ULONG(buffer.size())};
    written = false;
    running = true;
    const auto once = [this, &attribute] { writeOnce(attribute); };
    if (jobRunner)
        jobRunner(hSession, once);
    else
        once();
    running = false;
    // A slot event may have ended the dialog already; a write that ends after it does not
    // change its result.
    if (!ended)
        done(written ? 1 : 0);
}

void QEditLabelDialog::writeOnce(const CK_ATTRIBUTE& attribute)
{
    delete waitDialog;
    // Over the window: this dialog is hidden while the write runs.
    QWidget* overlay = parentWidget() != nullptr ? parentWidget() : this;
    waitDialog = new QWaitDialog(tr("The label is being edited."), overlay, 1.0);
    worker->setSession(hSession);
    answered = false;
    QMetaObject::invokeMethod(worker, "editLabel", Qt::AutoConnection, Q_ARG(CK_OBJECT_HANDLE, hObject),
                              Q_ARG(CK_ATTRIBUTE, attribute));
    // A done(0) of a slot event can end the wait before the write has run: the
    // buffer goes only once the worker has passed this mark, queued after the write.
    bool writeOver = false;
    QMetaObject::invokeMethod(
        worker,
        [this, &writeOver]
        {
            QMetaObject::invokeMethod(
                this, [&writeOver] { writeOver = true; }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    if (!answered)
        waitDialog->startExec();
    while (!writeOver)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    delete waitDialog;
    waitDialog = nullptr;
}

void QEditLabelDialog::dones(int v)
{
    // The first answer of a write is its result (the worker answers a slot event before a
    // write queued behind it); the dialog ends once no login is to be asked for again.
    if (running && answered)
        return;
    answered = true;
    written = v != 0;
    if (waitDialog != nullptr)
        waitDialog->close();
    if (!running && !ended)
        done(written ? 1 : 0);
}

void QEditLabelDialog::done(int result)
{
    ended = true;
    QBaseDialog::done(result);
}

void QEditLabelDialog::slotsChanged(CK_ULONG slotID, int)
{
    const CK_SLOT_ID sessionSlot = pkcsManager->sessionSlotID(hSession);
    if (sessionSlot == 0 || sessionSlot == slotID)
        done(0);
}
