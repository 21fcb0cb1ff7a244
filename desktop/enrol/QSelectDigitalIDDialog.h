// Lets the user choose, on the token of a renewal, the digital ID (a certificate
// whose private key the token holds too) that signs the renewal term. The list
// follows the slot events while the dialog is open.
#pragma once

#include "QBaseDialog.h"

#include "pkcs11.h"

class QPKCSManager;

namespace Ui
{
struct QSelectDigitalIDDialog;
}

class QSelectDigitalIDDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    QSelectDigitalIDDialog(QPKCSManager* pkcsManager, CK_SESSION_HANDLE session, QWidget* parent);
    ~QSelectDigitalIDDialog() override;

    int count() const;
    // The whole handle: a module's handles may need more than 32 bits.
    CK_OBJECT_HANDLE selectedCertificateHandle() const;

  private slots:
    void slotsChanged(CK_ULONG slotID, int status);

  private:
    void updateDigitalIDs();

    QPKCSManager* pkcsManager;
    CK_SESSION_HANDLE session;
    Ui::QSelectDigitalIDDialog* form;
};
