// The first step of Manage PIN/PUK: offers, as radio buttons, the PIN operations
// that fit the token's state and that the configuration allows, and ends with the
// chosen operation's code. It performs nothing itself.
#pragma once

#include "QBaseDialog.h"

#include "pkcs11.h"

#include <limits>

class QJavaCardManager;
class QPKCSManager;
class TokenInformation;

namespace Ui
{
struct QManageLoginDialog;
}

// Everything the choice rests on, read once when the chooser is built.
struct PinOperationFacts
{
    bool tokenInfoRead = false;
    CK_FLAGS flags = 0;
    // QJavaCardManager::isAJavaCard's answer: 0 a Java Card, 0x80002001 another card.
    quint32 javaCard = 0;
    // The token model after its refresh.
    bool filled = false;
    bool initialized = false;
    bool fingerprints = false;
    bool modelMark = false;
    bool userPinFound = false;
    bool userPinInitialized = false;
    bool userPinLocked = false;
    bool userPinToBeChanged = false;
    qint64 daysPinValid = std::numeric_limits<qint64>::max();
    bool pukUsable = true;
    bool soPinLocked = false;
    bool authKeyInitialized = false;
    bool authKeyLocked = false;
    // The token lists its PINs and no SO PIN among them: there is no PUK at all.
    bool soPinMissing = false;
    // The token opens read-write sessions, the only ones a security officer logs in to: without
    // them the PUK can neither unblock the PIN nor change.
    bool soRoadOpen = true;
    // The token left the reader while its state was read: whatever else was read is no state.
    bool removed = false;
    // Actions/ChangePINAction, Actions/UnlockPINAction, Actions/ChangePUKAction read exactly "on".
    bool changePINOn = false;
    bool unlockPINOn = false;
    bool changePUKOn = false;

    void takeModel(const TokenInformation& model);
};

struct PinOperations
{
    bool unlockPIN = false;
    bool changePIN = false;
    bool transportPIN = false;
    bool changePUK = false;
};

PinOperations decidePinOperations(const PinOperationFacts& facts);
// Why a token offers no operation at all, for the line the chooser shows instead.
QString nothingOfferedReason(const PinOperationFacts& facts);

class QManageLoginDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // What exec returns for each operation.
    enum Choice
    {
        UnlockPIN = 10,
        ChangePIN = 11,
        ChangePUK = 12,
        ChangeTransportPIN = 13,
    };

    QManageLoginDialog(QPKCSManager* manager, QJavaCardManager* javaCard, CK_SLOT_ID slot, QWidget* parent);
    ~QManageLoginDialog() override;

    PinOperations offered() const { return operations; }
    // The dialog closed because its token left or came back: the caller says so.
    bool closedBySlotEvent() const { return slotEvent; }

  public slots:
    void on_okButton_clicked();
    void slotsChanged(CK_ULONG slotID, int status);
    void on_cancelButton_clicked();

  private:
    QPKCSManager* manager;
    QJavaCardManager* javaCard;
    CK_SLOT_ID slot;
    PinOperations operations;
    bool slotEvent = false;
    Ui::QManageLoginDialog* form;
};
