#include "QImportDialogBase.h"

#include "Configuration.h"
#include "Features.h"
#include "FileDialogs.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QOSManager.h"
#include "QPKCSManager.h"
#include "QWaitDialog.h"
#include "token/QLoginDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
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
} // namespace

namespace ImportForm
{
QFrame* mainFrame(QDialog* dialog, const char* name, const QMargins& margins, QGridLayout*& gridLayout,
                  QGridLayout*& gridLayout_2, QVBoxLayout*& verticalLayout)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromLatin1(name));
    dialog->resize(800, 600);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    auto* frame = new QFrame(dialog);
    frame->setObjectName(QStringLiteral("dialogMainFrame"));
    frame->setMinimumWidth(290);
    frame->setMaximumWidth(290);
    // As tall as its rows, centred over the window.
    frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    gridLayout->addWidget(frame, 0, 0);
    gridLayout_2 = new QGridLayout(frame);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    gridLayout_2->setContentsMargins(margins);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    gridLayout_2->addLayout(verticalLayout, 0, 0);
    return frame;
}

QLabel* titleLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("titleLabel"));
    label->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* fieldLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QLineEdit* fileEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QStringLiteral("fileEdit"));
    edit->setFixedHeight(27);
    return edit;
}

QPushButton* fileButton(QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("fileButton"));
    button->setFixedSize(27, 27);
    button->setCursor(Qt::PointingHandCursor);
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

QHBoxLayout* buttons(QWidget* parent, QPushButton*& okButton, QPushButton*& cancelButton)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setSpacing(30);
    row->addStretch();
    okButton = new QPushButton(parent);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(okButton);
    cancelButton = new QPushButton(parent);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(cancelButton);
    row->addStretch();
    return row;
}

void connect(QDialog* dialog, QPushButton* cancelButton)
{
    QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}
} // namespace ImportForm

QImportDialogBase::QImportDialogBase(const ImportTexts& texts, Features* worker, QPKCSManager* manager,
                                     CK_SESSION_HANDLE session, QWidget* parent)
    : QBaseDialog(parent), pkcsManager(manager), hSession(session), worker(worker), texts(texts)
{
}

QImportDialogBase::~QImportDialogBase()
{
    delete waitDialog;
}

void QImportDialogBase::prepareFileRow(QWidget* fileButton, QLineEdit* fileEdit, QCheckBox* importCACheckBox)
{
    fileField = fileEdit;
    fileButton->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    fileEdit->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    emptyWidgetHook(fileEdit);
    importCACheckBox->setChecked(false);
}

void QImportDialogBase::followWorkerAndSlots()
{
    connect(worker, &Features::done, this, &QImportDialogBase::dones);
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &QImportDialogBase::slotsChanged);
}

QWidget* QImportDialogBase::overlayParent()
{
    return parentWidget() != nullptr ? parentWidget() : this;
}

QString QImportDialogBase::translated(const char* text) const
{
    return QCoreApplication::translate(metaObject()->className(), text);
}

void QImportDialogBase::on_fileButton_clicked()
{
    LogScope scope(logCategory, "on_fileButton_clicked", metaObject()->className());
    const QString chosen =
        FileDialogs::getOpenFileName(this, translated(texts.chooserCaption), defaultFileDialogFolder,
                                     QString::fromLatin1(texts.chooserFilter));
    if (chosen.isEmpty())
        return;
    defaultFileDialogFolder = QFileInfo(chosen).absolutePath();
    filePath = chosen;
    fileField->setText(chosen);
    updateButtonsState();
}

// The field shows the chooser's path only: whatever is typed is taken back.
void QImportDialogBase::on_fileEdit_textEdited(QString)
{
    fileField->undo();
}

void QImportDialogBase::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", metaObject()->className());
    hide();
    beforeLoginCheck();
    const quint32 rv = pkcsManager->loggedIn(hSession, CKU_USER);
    if (rv == 1)
    {
        beforeLoginDialog();
        QLoginDialog login(pkcsManager, hSession, overlayParent());
        if (login.exec() != 1)
        {
            done(0);
            return;
        }
    }
    else if (rv != 0)
    {
        QMessageDialog::showError(
            translated(QT_TR_NOOP("Failed to import the Certficate. Login error (0x%1).")).arg(rv, 0, 16),
            overlayParent(), nullptr);
        done(0);
        return;
    }
    delete waitDialog;
    waitDialog = new QWaitDialog(translated(texts.waitText), overlayParent(), 1.0);
    beforeWorkerCall();
    worker->setSession(hSession);
    answered = false;
    queueImport();
    // A worker in this thread has answered already.
    if (!answered)
        waitDialog->startExec();
}

void QImportDialogBase::dones(int v)
{
    answered = true;
    if (waitDialog != nullptr)
        waitDialog->close();
    done(v != 0 ? 1 : 0);
}

void QImportDialogBase::slotsChanged(CK_ULONG slotID, int)
{
    const CK_SLOT_ID sessionSlot = pkcsManager->sessionSlotID(hSession);
    if (sessionSlot == 0 || sessionSlot == slotID)
        done(0);
}
