/*
 * Lets the user pick a token from a combo box and, when the caller asked for a session, opens one
 * on it and logs in after OK. The list is built at construction and rebuilt on slot events, and
 * the session functions work on the entry selected at that moment. hSession holds the handle, and
 * ownSession says whether the dialog still has to close it; a result of 1 or a call to
 * getSelectedHSession hands the session to the caller. An OK click runs accept() first and the
 * login second, so done can run twice for one click.
 */
#include "QSelectTokenDialog.h"

#include "FormKit.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "TokenNames.h"
#include "dunvale_vendor.h"
#include "token/QLoginDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace
{
const int logCategory = 10;
const char* const className = "QSelectTokenDialog";
} // namespace

namespace Ui
{
struct QSelectTokenDialog
{
    QGridLayout* gridLayout_3;
    QFrame* frame;
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout_2;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QComboBox* tokensComboBox;
    QHBoxLayout* horizontalLayout;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QSelectTokenDialog"));
        dialog->resize(800, 600);
        gridLayout_3 = new QGridLayout(dialog);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        frame = FormKit::raisedPanel(dialog, "frame");
        gridLayout_2 = new QGridLayout(frame);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        // -1 keeps the style's default margin on that side; only the left one is fixed.
        gridLayout_2->setContentsMargins(30, -1, -1, -1);
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        dialogMainFrame = FormKit::raisedPanel(frame, "dialogMainFrame");
        // 290 wide, wider when a label needs it: labels are shown whole.
        dialogMainFrame->setMinimumWidth(290);
        dialogMainFrame->setMaximumWidth(420);
        // As tall as its rows, centred over the window.
        dialogMainFrame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        gridLayout = new QGridLayout(dialogMainFrame);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        gridLayout->setContentsMargins(30, 15, 30, 15);
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(6);
        titleLabel = FormKit::titleLabel(dialogMainFrame);
        verticalLayout->addWidget(titleLabel);
        verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        tokensComboBox = new QComboBox(dialogMainFrame);
        tokensComboBox->setObjectName(QStringLiteral("tokensComboBox"));
        tokensComboBox->setCursor(Qt::PointingHandCursor);
        // The box grows with its longest entry, but the panel's limit still holds: 420 less the
        // two side margins of 30 leaves at most 360 for it.
        tokensComboBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        verticalLayout->addWidget(tokensComboBox);
        verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        horizontalLayout = FormKit::buttonRow(dialogMainFrame, "horizontalLayout", 30, true, okButton,
                                              &cancelButton, {18, 13});
        verticalLayout->addLayout(horizontalLayout);
        gridLayout->addLayout(verticalLayout, 0, 0);
        verticalLayout_2->addWidget(dialogMainFrame);
        gridLayout_2->addLayout(verticalLayout_2, 0, 0);
        gridLayout_3->addWidget(frame, 0, 0);

        dialog->setWindowTitle(QCoreApplication::translate("QSelectTokenDialog", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("QSelectTokenDialog", "Select Token"));
        okButton->setText(QCoreApplication::translate("QSelectTokenDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QSelectTokenDialog", "Cancel"));

        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Qt calls slots in the order they were connected. This line comes before
        // connectSlotsByName, so accept() has already run when on_okButton_clicked starts;
        // swapping them would change which result is set last.
        QObject::connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// Opens no session, even when openSession is true: that waits for OK, a slot event or
// getSelectedHSession.
QSelectTokenDialog::QSelectTokenDialog(QPKCSManager* manager, bool listUninitialized, bool openSession,
                                       QWidget* parent)
    : QBaseDialog(parent), pkcsManager(manager), withSession(openSession),
      withUninitialized(listUninitialized), form(new Ui::QSelectTokenDialog)
{
    LogScope scope(logCategory, "QSelectTokenDialog", className);
    form->setupUi(this);
    fillTokens();
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &QSelectTokenDialog::slotsChanged);
}

QSelectTokenDialog::~QSelectTokenDialog()
{
    // A session already handed to the caller survives this, since ownSession is false by then. One
    // still owned is closed through pkcsManager, which therefore has to outlive the dialog.
    closeOwnSession();
    delete form;
}

void QSelectTokenDialog::fillTokens()
{
    LogScope scope(logCategory, "fillTokens", className);
    form->tokensComboBox->clear();
    QVector<CK_SLOT_ID> slotList;
    pkcsManager->getSlotList(true, &slotList);
    // These three lists grow together, one entry for each slot kept, so an index means the same
    // token in all of them. If slots 0, 1 and 2 are found and slot 1 cannot be read, listed is {0,
    // 2} and names[1] belongs to slot 2. That is why the slot's id is stored with the combo box
    // entry instead of being taken from its position.
    QVector<CK_SLOT_ID> listed;
    QVector<TokenIdentity> tokens;
    QStringList serials;
    for (CK_SLOT_ID slot : qAsConst(slotList))
    {
        CK_TOKEN_INFO info{};
        if (pkcsManager->getTokenInfo(slot, &info) != 0)
            continue;
        if (!(info.flags & CKF_TOKEN_INITIALIZED) && !withUninitialized)
            continue;
        CK_SLOT_INFO slotInfo{};
        // An unreadable reader name does not drop the token; it is listed with an empty one.
        const QString reader =
            pkcsManager->getSlotInfo(slot, &slotInfo) == 0
                ? fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription))
                : QString();
        listed << slot;
        tokens << TokenIdentity{fromFixedUtf8(info.label, int(sizeof info.label)), reader};
        serials << fromFixedUtf8(info.serialNumber, int(sizeof info.serialNumber));
    }
    // Whole: two labels may differ only in their last characters; alike ones name their reader.
    const QStringList names = tokenNamesApart(tokens, [&serials](int i) { return serials[i]; });
    for (int i = 0; i < listed.size(); ++i)
        form->tokensComboBox->addItem(names[i], QVariant(qint32(listed[i])));
    const bool any = form->tokensComboBox->count() > 0;
    // A rebuild starts again at the first token; a choice made before a slot event is not kept.
    if (any)
        form->tokensComboBox->setCurrentIndex(0);
    // An empty list cannot be confirmed, and the button comes back once a later rebuild finds a
    // token.
    form->okButton->setEnabled(any);
}

int QSelectTokenDialog::nReadyTokens()
{
    return form->tokensComboBox->count();
}

// Returns 0 when nothing is selected, but 0 can also be a real slot's id. A caller has to rule out
// the empty case first, as openSelectedSession does by checking the index.
CK_SLOT_ID QSelectTokenDialog::getSelectedSlotID()
{
    const int index = form->tokensComboBox->currentIndex();
    if (index < 0)
        return 0;
    return CK_SLOT_ID(form->tokensComboBox->itemData(index).toUInt());
}

// Returns 0 when nothing is selected or the opening fails, 0 being PKCS#11's invalid handle. A
// session the dialog still owns is closed before the new one is opened, and the new one is owned
// until it is handed over.
CK_SESSION_HANDLE QSelectTokenDialog::openSelectedSession()
{
    if (form->tokensComboBox->currentIndex() < 0)
        return 0;
    closeOwnSession();
    CK_SESSION_HANDLE opened = 0;
    if (pkcsManager->openSession(getSelectedSlotID(), &opened) != 0)
        opened = 0;
    hSession = opened;
    ownSession = opened != 0;
    return opened;
}

CK_SESSION_HANDLE QSelectTokenDialog::getSelectedHSession()
{
    // A confirmed choice's logged-in session is the caller's already: a second one would
    // leave it open for good.
    if (!ownSession && hSession != 0)
        return hSession;
    const CK_SESSION_HANDLE opened = openSelectedSession();
    // The caller closes the session from here on; with ownership cleared, neither done nor the
    // destructor touches it. A further call finds hSession set and returns the same handle, while
    // after a failed opening it tries again.
    ownSession = false;
    return opened;
}

// Leaves a handed-over session alone, so it can be called on any path. Clearing both fields keeps
// a second call from closing the same handle again.
void QSelectTokenDialog::closeOwnSession()
{
    if (!ownSession)
        return;
    pkcsManager->closeSession(hSession);
    hSession = 0;
    ownSession = false;
}

void QSelectTokenDialog::done(int result)
{
    // The logged-in session of a confirmed choice is the caller's; any other goes.
    if (result == 1)
        ownSession = false;
    else
        closeOwnSession();
    // Ownership is settled before the base class ends the dialog, so code that reacts to the
    // ending already finds it decided.
    QBaseDialog::done(result);
}

// Checks only that the token has a user PIN object to log in with; nothing is read from the
// object.
bool QSelectTokenDialog::getObjectPIN(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "getObjectPIN", className);
    CK_OBJECT_CLASS credentialClass = CKO_AUTHENTICATION_OBJECT;
    CK_ULONG role = CKAID_USER_PIN;
    // The template points at the two local variables, so they must stay alive through findObjects,
    // and the count passed there must match its two entries.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &credentialClass, sizeof credentialClass},
                             {CKA_CRED_ROLE, &role, sizeof role}};
    QVector<CK_OBJECT_HANDLE> found;
    const quint32 rv = pkcsManager->findObjects(session, search, 2, &found);
    if (rv == 0 && !found.isEmpty())
        return true;
    // Also reached when the search succeeds but finds nothing, and the box then shows 0x0. The box
    // gives the code in hexadecimal and the log in decimal: 0x30 in one is 48 in the other.
    QMessageDialog::showError(tr("Error querying the pin object (0x%1). See in information of the token the "
                                 "state of the PIN. If you have any questions please, contact your RA.")
                                  .arg(QString::number(rv, 16)),
                              parentWidget(), nullptr);
    if (logLevel() <= LOG_WARN)
        LogLine(LOG_WARN) << QStringLiteral(
                                 "Error retrieving the TriesRemaining on the PIN for the log entry. Error = ")
                          << QString::number(rv);
    return false;
}

// Works on hSession, so openSelectedSession has to run first. A session already logged in as the
// user succeeds at once, without a PIN being asked for.
bool QSelectTokenDialog::doTokenLogin()
{
    LogScope scope(logCategory, "doTokenLogin", className);
    if (pkcsManager->loggedIn(hSession, CKU_USER) == 0)
        return true;
    if (!getObjectPIN(hSession))
        return false;
    // Placed over this dialog's parent, because accept() has already ended this dialog by the time
    // the PIN is asked for.
    QLoginDialog login(pkcsManager, hSession, parentWidget());
    if (login.exec() != 1)
        return false;
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Login was SUCCESSFUL.";
    return true;
}

// Runs after the form's accept(), which has already ended the dialog with 1.
void QSelectTokenDialog::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    if (!withSession)
        return;
    openSelectedSession();
    // This second done carries the login's outcome. A failed or cancelled login replaces accept's
    // 1 with 0, and done then closes the session just opened; after a success the session stays
    // open for the caller.
    done(doTokenLogin() ? 1 : 0);
}

// Takes no notice of which slot changed or how: the whole list is read again. When sessions are
// wanted, one is then opened on the token now selected.
void QSelectTokenDialog::slotsChanged(CK_ULONG, int)
{
    fillTokens();
    if (withSession)
        openSelectedSession();
}
