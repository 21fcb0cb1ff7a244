/*
 * Offers the PIN operations in three steps: the constructor reads the token's state into one
 * PinOperationFacts, decidePinOperations turns those facts into four yes-or-no offers without
 * touching the token, and the offers decide which radio buttons show. When nothing is offered,
 * nothingOfferedReason explains it from the same facts. OK ends the dialog with the code of the
 * checked operation, while Cancel and an event on the dialog's own slot end it with 0. The facts
 * are read once, so the offers stay as they were at construction, which is why a slot event closes
 * the dialog instead of updating it.
 */
#include "QManageLoginDialog.h"

#include "Configuration.h"
#include "FailureCause.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "FormKit.h"
#include "QJavaCardManager.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"
#include "TokenInformation.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <memory>

namespace
{
const int logCategory = 10;
const char* const className = "QManageLoginDialog";
// isAJavaCard's answer for another kind of card. In decidePinOperations it is an expected outcome
// that selects the flag-based rules, though the constructor logs it like other nonzero answers.
const quint32 notAJavaCard = 0x80002001;

// The comparison is exact and case-sensitive: "On", "true" or an empty value leaves the operation
// switched off.
bool switchedOn(const char* key)
{
    return readSetting(QString::fromLatin1(key)) == QLatin1String("on");
}
} // namespace

namespace Ui
{
struct QManageLoginDialog
{
    QGridLayout* gridLayout;
    QFrame* dialogMainFrame;
    QVBoxLayout* mainLayout;
    QLabel* titleLabel;
    QHBoxLayout* choicesLayout;
    QVBoxLayout* radioLayout;
    QRadioButton* unblockPINRadioButton;
    QRadioButton* changePINRadioButton;
    QRadioButton* transportPINRadioButton;
    QRadioButton* changePUKRadioButton;
    QLabel* reasonLabel;
    QPushButton* okButton;
    QPushButton* cancelButton;

    // Adds the button to radioLayout, so that layout must exist before the first call. The buttons
    // share one parent, and Qt keeps sibling radio buttons exclusive, so checking one unchecks the
    // others without a button group.
    QRadioButton* radio(QWidget* parent, const char* name)
    {
        auto* button = new QRadioButton(parent);
        button->setObjectName(QString::fromLatin1(name));
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
        radioLayout->addWidget(button);
        return button;
    }

    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QManageLoginDialog"));
        dialog->resize(800, 600);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        dialogMainFrame = FormKit::mainFrame(dialog, 240, 15, mainLayout, "mainLayout");
        titleLabel = FormKit::titleLabel(dialogMainFrame, false, Qt::PlainText);
        mainLayout->addWidget(titleLabel);

        choicesLayout = new QHBoxLayout();
        choicesLayout->setObjectName(QStringLiteral("choicesLayout"));
        choicesLayout->addItem(new QSpacerItem(50, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        radioLayout = new QVBoxLayout();
        radioLayout->setObjectName(QStringLiteral("radioLayout"));
        radioLayout->setSpacing(10);
        unblockPINRadioButton = radio(dialogMainFrame, "unblockPINRadioButton");
        changePINRadioButton = radio(dialogMainFrame, "changePINRadioButton");
        transportPINRadioButton = radio(dialogMainFrame, "transportPINRadioButton");
        changePUKRadioButton = radio(dialogMainFrame, "changePUKRadioButton");
        choicesLayout->addLayout(radioLayout);
        choicesLayout->addItem(new QSpacerItem(50, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        mainLayout->addLayout(choicesLayout);
        reasonLabel = new QLabel(dialogMainFrame);
        reasonLabel->setObjectName(QStringLiteral("reasonLabel"));
        reasonLabel->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
        reasonLabel->setWordWrap(true);
        reasonLabel->setTextFormat(Qt::PlainText);
        // Stays hidden unless the constructor finds nothing to offer and puts a reason in it.
        reasonLabel->hide();
        mainLayout->addWidget(reasonLabel);
        mainLayout->addLayout(
            FormKit::buttonRow(dialogMainFrame, "buttonsLayout", 35, false, okButton, &cancelButton));
        gridLayout->addWidget(dialogMainFrame, 0, 0, Qt::AlignCenter);

        dialog->setWindowTitle(QCoreApplication::translate("QManageLoginDialog", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("QManageLoginDialog", "Manage PIN/PUK"));
        unblockPINRadioButton->setText(QCoreApplication::translate("QManageLoginDialog", "Unlock PIN"));
        changePINRadioButton->setText(QCoreApplication::translate("QManageLoginDialog", "Change PIN"));
        transportPINRadioButton->setText(
            QCoreApplication::translate("QManageLoginDialog", "Change Transport PIN"));
        changePUKRadioButton->setText(QCoreApplication::translate("QManageLoginDialog", "Change PUK"));
        okButton->setText(QCoreApplication::translate("QManageLoginDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QManageLoginDialog", "Cancel"));

        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Connects slots by the names of child objects, as in on_okButton_clicked, so it has to
        // run after the buttons exist and carry their names.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// Copies plain values and keeps no pointer into the model, because the constructor clears and
// destroys the model before the facts are judged.
void PinOperationFacts::takeModel(const TokenInformation& model)
{
    filled = model.filled;
    initialized = model.initialized;
    fingerprints = model.hasFingerprints;
    modelMark = model.model04;
    userPinFound = model.hasUserPinCredential;
    userPinInitialized = model.userPinInitialized;
    userPinLocked = model.userPinLocked;
    userPinToBeChanged = model.userPinToBeChanged;
    pukUsable = model.noUtilityLabel;
    soPinLocked = model.soPinLocked;
    authKeyInitialized = model.authKeyInitialized;
    // A null authKey counts as not locked. That alone opens nothing: the key route in
    // decidePinOperations also asks for authKeyInitialized.
    authKeyLocked = model.authKey != nullptr && model.authKey->locked != CK_FALSE;
    soPinMissing = model.hasNoPuk();
}

// The order of the tests matters, since the first match wins. Removal comes first because the
// other facts may be half read: a card pulled midway, with a locked PIN and soRoadOpen false,
// would otherwise be described as a token that refuses its PUK.
QString nothingOfferedReason(const PinOperationFacts& facts)
{
    if (facts.removed)
        return QManageLoginDialog::tr(
            "The token was removed from the reader, so no PIN operation is offered. "
            "Put it back and open Manage PIN/PUK again.");
    if (!facts.tokenInfoRead)
        return QManageLoginDialog::tr("The token's state cannot be read, so no PIN operation is offered.");
    // The token's flag and the model are separate readings, and a lock seen by either one counts.
    const bool pinLocked = (facts.flags & CKF_USER_PIN_LOCKED) != 0 || facts.userPinLocked;
    if (pinLocked && facts.soPinMissing)
        return QManageLoginDialog::tr("The PIN is blocked and this card has no PUK, so the PIN cannot be "
                                      "unblocked here; the card's issuer can reset it.");
    if (pinLocked && (facts.soPinLocked || (facts.flags & CKF_SO_PIN_LOCKED) != 0))
        return QManageLoginDialog::tr("The PIN and the PUK are both blocked, so nothing can be changed here; "
                                      "the card's issuer can reset them.");
    if (pinLocked && !facts.soRoadOpen)
        return QManageLoginDialog::tr("The PIN is blocked and this token does not let its PUK be used here, "
                                      "so the PIN cannot be unblocked here; the card's issuer can reset it.");
    // A blocked PIN whose PUK is still usable gets this far too. All three switches must be off
    // for this sentence; with even one on, the general one below is given.
    if (!facts.changePINOn && !facts.unlockPINOn && !facts.changePUKOn)
        return QManageLoginDialog::tr("The PIN operations are switched off in this installation's "
                                      "configuration.");
    return QManageLoginDialog::tr("No PIN operation fits this token's state.");
}

// Works from the facts alone. Whether the PIN is locked comes from the token's flags for a card
// that is not a Java Card, and from the refreshed model otherwise.
PinOperations decidePinOperations(const PinOperationFacts& facts)
{
    PinOperations offer;
    // Unknown flags would read as "nothing locked": offer nothing on a token whose state nobody knows.
    if (!facts.tokenInfoRead || facts.removed)
        return offer;
    const CK_FLAGS flags = facts.flags;
    // Either flag is enough, the user PIN's or the PUK's. The offer has no switch of its own and
    // follows the one for changing the PUK.
    offer.transportPIN =
        (flags & (CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED)) != 0 && facts.changePUKOn;
    // One sign against the PUK withdraws the offer, whether it comes from the flags, the model or
    // the lack of read-write sessions.
    offer.changePUK = !(flags & CKF_SO_PIN_LOCKED) && !facts.soPinLocked && !facts.soPinMissing &&
                      facts.soRoadOpen && facts.changePUKOn;

    // A second way to unlock the PIN, beside the PUK. It does not depend on soRoadOpen or
    // soPinMissing, so a card without a PUK can still be offered Unlock PIN. An unfilled model
    // closes it.
    const bool keyRoute = facts.filled && facts.authKeyInitialized && !facts.authKeyLocked;
    // Here changing and unlocking exclude each other. With CKF_USER_PIN_INITIALIZED alone, only
    // the change can be offered; with CKF_USER_PIN_LOCKED added, only the unlock can. A transport
    // PIN offer also takes the place of the plain change. Any other answer from isAJavaCard, an
    // error included, goes on to the model-based rules below.
    if (facts.javaCard == notAJavaCard)
    {
        const bool pinInitialized = (flags & CKF_USER_PIN_INITIALIZED) != 0;
        const bool pinLocked = (flags & CKF_USER_PIN_LOCKED) != 0;
        offer.changePIN = pinInitialized && !pinLocked && facts.changePINOn && !offer.transportPIN;
        // A card that lists no SO PIN has no PUK to unlock with, whatever its flags say.
        offer.unlockPIN = pinInitialized && pinLocked &&
                          ((!facts.soPinMissing && facts.soRoadOpen) || keyRoute) && facts.unlockPINOn;
        return offer;
    }

    // The whole && chain is the condition of the ?:. A filled model without fingerprints or
    // modelMark passes at once; in the other cases the model must have found a user PIN, so
    // fingerprints set and userPinFound false gives false.
    const bool pinChecks =
        facts.filled && !facts.fingerprints && !facts.modelMark ? true : facts.userPinFound;
    const bool pukRoute = facts.filled && facts.initialized && facts.pukUsable && !facts.soPinLocked &&
                          !facts.soPinMissing && facts.soRoadOpen;
    // Traced for an initialized, locked PIN with no change pending: at 30 days left all four tests
    // are false and no change is offered, while at 0 days left the last one is true and it is.
    // Without pinChecks, only a pending change counts.
    if (facts.filled && facts.initialized && facts.changePINOn)
        offer.changePIN = pinChecks ? !facts.userPinInitialized || !facts.userPinLocked ||
                                          facts.userPinToBeChanged || facts.daysPinValid <= 0
                                    : facts.userPinToBeChanged;
    // Can be true together with changePIN, for example when a locked PIN is also due to be
    // changed.
    offer.unlockPIN = pinChecks && facts.userPinLocked && (pukRoute || keyRoute) && facts.unlockPINOn;
    return offer;
}

QManageLoginDialog::QManageLoginDialog(QPKCSManager* manager, QJavaCardManager* javaCard, CK_SLOT_ID slot,
                                       QWidget* parent)
    : QBaseDialog(parent), manager(manager), javaCard(javaCard), slot(slot), form(new Ui::QManageLoginDialog)
{
    LogScope scope(logCategory, "QManageLoginDialog", className);
    form->setupUi(this);

    PinOperationFacts facts;
    CK_TOKEN_INFO tokenInfo{};
    facts.tokenInfoRead = manager->getTokenInfo(slot, &tokenInfo) == 0;
    facts.flags = facts.tokenInfoRead ? tokenInfo.flags : 0;
    // An unreadable slot gives an empty reader name; the Java Card test then answers an error.
    CK_SLOT_INFO slotInfo{};
    QByteArray readerName;
    if (manager->getSlotInfo(slot, &slotInfo) == 0)
        readerName = fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription)).toLatin1();

    {
        // The model lives only for this block. Refresh comes first because the facts and the days
        // left are read from its result, and both are taken before Clear.
        auto model = std::make_unique<TokenInformation>(manager, javaCard, slot, int(facts.flags));
        model->Refresh(slot);
        facts.takeModel(*model);
        facts.daysPinValid = model->GetDaysPinStillValid();
        model->Clear();
    }

    bool isJavaCard = true;
    bool isInitialized = true;
    // The decision rests on the returned code; the two output flags are not consulted afterwards.
    facts.javaCard = javaCard->isAJavaCard(readerName.constData(), &isJavaCard, &isInitialized);
    if (facts.javaCard != 0 && logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << QStringLiteral("Function isAJavaCard given an error (0x%1)")
                                  .arg(resultCodeText(facts.javaCard));
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << (facts.javaCard == notAJavaCard ? "Card not recognized as a javacard"
                                                              : "Card was recognized as a javacard");

    // When the token information could not be read, the road counts as shut without asking, and
    // the removal check below runs in that case too.
    facts.soRoadOpen = facts.tokenInfoRead && manager->opensReadWrite(slot);
    // A card pulled under these reads leaves a state read in part (the PUK's road looks shut): the
    // removal is what the user is told.
    if (!facts.tokenInfoRead || !facts.soRoadOpen)
        facts.removed = FailureCause::of(manager, slot, CKR_DEVICE_ERROR, 500) == FailureCause::Kind::Removed;
    facts.changePINOn = switchedOn("Actions/ChangePINAction");
    facts.unlockPINOn = switchedOn("Actions/UnlockPINAction");
    facts.changePUKOn = switchedOn("Actions/ChangePUKAction");
    // Kept in a member because on_okButton_clicked checks the chosen button against it.
    operations = decidePinOperations(facts);

    form->unblockPINRadioButton->setVisible(operations.unlockPIN);
    form->changePINRadioButton->setVisible(operations.changePIN);
    form->transportPINRadioButton->setVisible(operations.transportPIN);
    form->changePUKRadioButton->setVisible(operations.changePUK);
    // Several operations can be offered at once, so this order sets the default: a PIN that can be
    // both changed and unlocked starts on the change.
    if (operations.changePIN)
        form->changePINRadioButton->setChecked(true);
    else if (operations.unlockPIN)
        form->unblockPINRadioButton->setChecked(true);
    else if (operations.transportPIN)
        form->transportPINRadioButton->setChecked(true);
    // Nothing to choose: say why instead of offering an OK that does nothing.
    if (!operations.unlockPIN && !operations.changePIN && !operations.transportPIN && !operations.changePUK)
    {
        form->reasonLabel->setText(nothingOfferedReason(facts));
        form->reasonLabel->show();
        form->okButton->hide();
        form->cancelButton->setText(tr("Close"));
    }

    connect(manager, &QPKCSManager::slotsChanged, this, &QManageLoginDialog::slotsChanged);
}

QManageLoginDialog::~QManageLoginDialog()
{
    // The form is a plain struct of pointers. Deleting it frees only the struct; the widgets
    // belong to the dialog's child tree and go with it.
    delete form;
}

void QManageLoginDialog::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    // Only an offered operation counts, whatever a hidden button says.
    const struct
    {
        bool offered;
        QRadioButton* button;
        int result;
    } order[] = {{operations.unlockPIN, form->unblockPINRadioButton, UnlockPIN},
                 {operations.changePIN, form->changePINRadioButton, ChangePIN},
                 {operations.changePUK, form->changePUKRadioButton, ChangePUK},
                 {operations.transportPIN, form->transportPINRadioButton, ChangeTransportPIN}};
    // The buttons are exclusive, so the order of the array does not decide between them. With none
    // checked the loop finds nothing and the dialog stays open.
    for (const auto& choice : order)
        if (choice.offered && choice.button->isChecked())
        {
            done(choice.result);
            return;
        }
}

// The status is ignored: whether the token left or came back, the facts read at construction no
// longer describe it. slotEvent is set before done so that the caller, who gets 0 just as after
// Cancel, can tell the two apart through closedBySlotEvent.
void QManageLoginDialog::slotsChanged(CK_ULONG slotID, int)
{
    if (slotID != slot)
        return;
    slotEvent = true;
    done(0);
}

void QManageLoginDialog::on_cancelButton_clicked()
{
    // 0 lies outside the Choice codes, which run from 10 to 13, so it cannot be taken for an
    // operation.
    done(0);
}
