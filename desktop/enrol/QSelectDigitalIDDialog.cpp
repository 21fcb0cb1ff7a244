/*
 * Fills a combo box with the certificates of a session that have a matching private key and hands
 * back the handle of the chosen one. The list is built in the constructor and rebuilt from the
 * token at each slot event, so nothing in it outlives such an event. OK is enabled as long as
 * there is at least one entry. The session belongs to the caller and must stay usable while the
 * dialog lives.
 */
#include "QSelectDigitalIDDialog.h"

#include "FormKit.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 14;
const char* const className = "QSelectDigitalIDDialog";
} // namespace

namespace Ui
{
struct QSelectDigitalIDDialog
{
    QLabel* titleLabel;
    QComboBox* digitalIDsComboBox;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("QSelectDigitalIDDialog"));
        FormKit::Column column(dialog, 350);
        titleLabel = column.titleLabel;
        titleLabel->setWordWrap(false);
        column.layout()->addSpacing(10);
        digitalIDsComboBox = new QComboBox(column.panel);
        digitalIDsComboBox->setObjectName(QStringLiteral("digitalIDsComboBox"));
        digitalIDsComboBox->setCursor(Qt::PointingHandCursor);
        column.layout()->addWidget(digitalIDsComboBox);
        column.layout()->addSpacing(10);
        column.buttons(&okButton, &cancelButton);
        FormKit::centre(dialog, column.panel);

        titleLabel->setText(QCoreApplication::translate("QSelectDigitalIDDialog", "Select Digital ID"));
        okButton->setText(QCoreApplication::translate("QSelectDigitalIDDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QSelectDigitalIDDialog", "Cancel"));
        QObject::connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    }
};
} // namespace Ui

QSelectDigitalIDDialog::QSelectDigitalIDDialog(QPKCSManager* pkcsManager, CK_SESSION_HANDLE session,
                                               QWidget* parent)
    : QBaseDialog(parent), pkcsManager(pkcsManager), session(session), form(new Ui::QSelectDigitalIDDialog)
{
    LogScope scope(logCategory, "QSelectDigitalIDDialog", className);
    form->setupUi(this);
    updateDigitalIDs();
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &QSelectDigitalIDDialog::slotsChanged);
}

QSelectDigitalIDDialog::~QSelectDigitalIDDialog()
{
    delete form;
}

int QSelectDigitalIDDialog::count() const
{
    return form->digitalIDsComboBox->count();
}

CK_OBJECT_HANDLE QSelectDigitalIDDialog::selectedCertificateHandle() const
{
    // With an empty list currentData() is an invalid QVariant, which converts to 0.
    return CK_OBJECT_HANDLE(form->digitalIDsComboBox->currentData(Qt::UserRole).toULongLong());
}

// Slot and status are ignored: an event of another slot also rebuilds the list.
void QSelectDigitalIDDialog::slotsChanged(CK_ULONG, int)
{
    updateDigitalIDs();
}

// Starts from an empty box each time, so an earlier selection is lost and the first entry is
// selected again.
void QSelectDigitalIDDialog::updateDigitalIDs()
{
    LogScope scope(logCategory, "updateDigitalIDs", className);
    QComboBox* combo = form->digitalIDsComboBox;
    combo->clear();
    QVector<CK_OBJECT_HANDLE> certificates;
    pkcsManager->findObjectsByClass(session, CKO_CERTIFICATE, false, &certificates);
    // qAsConst keeps the loop from detaching, and so copying, the shared vector.
    for (const CK_OBJECT_HANDLE handle : qAsConst(certificates))
    {
        QVariant label;
        const quint32 rv = pkcsManager->getAttributeValue(session, handle, CKA_LABEL, &label);
        if (rv != 0)
        {
            if (logLevel() <= LOG_ERROR)
                LogLine(LOG_ERROR)
                    << QStringLiteral("Error when trying to find the value (0x%1).").arg(resultCodeText(rv));
            QMessageDialog::showError(
                tr("It was not possible get a Digital ID (0x%1).").arg(resultCodeText(rv)), this, nullptr);
            // One unreadable label costs its own entry; the other certificates are still listed.
            continue;
        }
        const QString text = QString::fromUtf8(label.toByteArray());
        // Zero means that no key was found: a certificate alone, such as an authority's, cannot
        // sign. The handle is stored as qulonglong, the type selectedCertificateHandle() reads
        // back.
        if (pkcsManager->findCertificateKey(session, handle) != 0)
            combo->addItem(text, QVariant::fromValue(qulonglong(handle)));
        else if (logLevel() <= LOG_WARN)
            // The log quotes the label itself, and so keeps a line break in it from starting a line.
            LogLine(LOG_WARN) << "Certificate" << text << "is not a DigitalID.";
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "DigitalIDs in combobox" << combo->count();
    if (combo->count() == 0)
    {
        // Needed on a rebuild too, since the button may be enabled from the list before.
        form->okButton->setEnabled(false);
        return;
    }
    combo->setCurrentIndex(0);
    form->okButton->setEnabled(true);
}
