// The list pages: the current token's objects or attribute certificates (page 1) and
// the digital IDs of the token certificate cache (page 2).
#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "MainWindow.h"
#include "MainWindowForm.h"
#include "QMessageDialog.h"
#include "QSystemCertificate.h"
#include "dunvale_vendor.h"
#include "SystemCertificates.h"
#include "TokenNames.h"
#include "token/UserPinObject.h"

#include <QBrush>
#include <QColor>

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

const CK_ULONG x509Type = 0;          // CKC_X_509
const CK_ULONG attributeCertType = 1; // CKC_X_509_ATTR_CERT

void logError(const QString& text)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << text;
}

// Gives bare digits without a prefix, since the message texts write "0x" themselves: 160 comes out
// as "a0".
QString hex(quint32 code)
{
    return QString::number(code, 16);
}

QString attributeError(const char* name, quint32 rv)
{
    return QStringLiteral("Error when trying to find the value of the '%1' (0x%2).")
        .arg(QString::fromLatin1(name), hex(rv));
}

// A theme image with its selected twin ("x.png" and "x_selected.png").
QIcon themeIcon(const QString& name)
{
    QIcon icon;
    icon.addFile(themeFilePath(name), QSize(), QIcon::Normal, QIcon::Off);
    // The twin's name comes from replacing ".png", so "icons/icon_object_other.png" leads to
    // "icons/icon_object_other_selected.png". A name without ".png" would stay as it is and use
    // one image for both modes.
    QString selected = name;
    selected.replace(QStringLiteral(".png"), QStringLiteral("_selected.png"));
    icon.addFile(themeFilePath(selected), QSize(), QIcon::Selected, QIcon::Off);
    return icon;
}

// The label and private columns; which failures are logged is the caller's choice.
struct ObjectText
{
    ObjectText(QPKCSManager& manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool logLabel,
               bool logPrivate)
    {
        QVariant value;
        quint32 rv = manager.getAttributeValue(session, object, CKA_LABEL, &value);
        if (rv != 0)
        {
            if (logLabel)
                logError(attributeError("CKA_LABEL", rv));
            label = MainWindow::tr("Unknown Label");
        }
        else
        {
            const QByteArray bytes = value.toByteArray();
            // An empty label reads "unspecified", which keeps it apart from "Unknown Label", the
            // text for a label that could not be read.
            label = bytes.isEmpty() ? MainWindow::tr("unspecified") : QString::fromUtf8(bytes);
        }
        // The same variant serves both reads, so the label's bytes are dropped before the second
        // one.
        value.clear();
        rv = manager.getAttributeValue(session, object, CKA_PRIVATE, &value);
        if (rv == 0)
            isPrivate = value.toBool() ? MainWindow::tr("Yes") : MainWindow::tr("No");
        else if (logPrivate)
            logError(attributeError("CKA_PRIVATE", rv));
    }

    QString label;
    QString isPrivate;
};

QString tokenTitle(QTreeWidgetItem* tokenItem, int length)
{
    return elideText(tokenItem != nullptr ? tokenItem->text(0) : QString(), length);
}
} // namespace

// Rebuilds the list from the main session: gathers handles by class, turns them into rows, puts
// keys under their certificates, then restores the selection by object handle.
void MainWindow::showObjects()
{
    LogScope scope(logCategory, "showObjects", className);
    form->mainStackedWidget->setCurrentIndex(1);
    form->mainAreaLabel->setText(tr("Token '%1' Objects").arg(tokenTitle(currentTokenItem, 50)));
    // The handle has to be read before clear(), which deletes the item holding it. 0 stands for no
    // earlier selection.
    const CK_OBJECT_HANDLE remembered =
        currentObjectItem != nullptr ? currentObjectItem->data(0, Qt::UserRole).toUInt() : 0;
    QTreeWidget* tree = form->objectsTreeWidget;
    tree->clear();
    currentObjectItem = nullptr;

    // Private objects only for a user login, and only once asked for.
    bool publicOnly = true;
    // A result of 0 means the user is logged in. Without that login the flag is reset as well, so
    // a later login starts with public objects again until private ones are asked for.
    if (pkcsManager.loggedIn(mainSession, CKU_USER) == 0)
        publicOnly = !privateObjectsShown;
    else
        privateObjectsShown = false;
    QVector<CK_OBJECT_HANDLE> objects;
    // Certificates must come first: a key row looks for its certificate's row in the tree, which
    // has to be there by then.
    for (CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_DATA, CKO_PRIVATE_KEY})
        pkcsManager.findObjectsByClass(mainSession, objectClass, publicOnly, &objects);
    tree->setIndentation(0);

    QTreeWidgetItem* toSelect = nullptr;
    for (CK_OBJECT_HANDLE object : qAsConst(objects))
    {
        QVariant value;
        quint32 rv = pkcsManager.getAttributeValue(mainSession, object, CKA_CLASS, &value);
        if (rv != 0)
        {
            logError(attributeError("CKA_CLASS", rv));
            // One unreadable object is left out; the rest are still listed.
            continue;
        }
        const CK_OBJECT_CLASS objectClass = value.toUInt();
        QString type;
        QString icon;
        // Stays 0 for objects that are not certificates, and 0 is also the X.509 type. The value
        // stored in column 2 therefore means something only together with the class in column 1.
        CK_ULONG certificateType = 0;
        if (objectClass == CKO_CERTIFICATE)
        {
            rv = pkcsManager.getAttributeValue(mainSession, object, CKA_CERTIFICATE_TYPE, &value);
            if (rv != 0)
            {
                logError(attributeError("CKA_CERTIFICATE_TYPE", rv));
                continue;
            }
            certificateType = value.toUInt();
            if (certificateType == x509Type)
            {
                type = tr("Certificate");
                icon = QStringLiteral("icons/icon_object_certificate.png");
            }
            else if (certificateType == attributeCertType)
            {
                type = tr("Attribute Certificate");
                icon = QStringLiteral("icons/icon_object_acertificate.png");
            }
            else
            {
                type = tr("Unknown");
                icon = QStringLiteral("icons/icon_object_other.png");
            }
        }
        else if (objectClass == CKO_DATA)
        {
            type = tr("Data Object");
            icon = QStringLiteral("icons/icon_object_other.png");
        }
        else if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
        {
            const bool isPublic = objectClass == CKO_PUBLIC_KEY;
            type = isPublic ? tr("Public Key") : tr("Private Key");
            icon = isPublic ? QStringLiteral("icons/icon_object_public_key.png")
                            : QStringLiteral("icons/icon_object_private_key.png");
            // The key size is taken from the modulus length in bytes: 256 bytes give "(2048
            // bits)". If the modulus cannot be read, the row is kept without a size.
            rv = pkcsManager.getAttributeValue(mainSession, object, CKA_MODULUS, &value);
            if (rv != 0)
                logError(attributeError("CKA_MODULUS", rv));
            else
                type += QStringLiteral(" (%1 bits)").arg(value.toByteArray().size() * 8);
        }
        else
            continue;

        // A missing label is not logged here, but a failed read of the private attribute is.
        const ObjectText text(pkcsManager, mainSession, object, false, true);
        auto* item = new QTreeWidgetItem(QStringList{type, text.label, text.isPrivate});
        // The user-role data carries what the row stands for: the object handle in column 0, its
        // class in column 1 and the certificate type in column 2. The remembered selection is read
        // back from column 0.
        item->setData(0, Qt::UserRole, quint32(object));
        item->setData(1, Qt::UserRole, quint32(objectClass));
        item->setData(2, Qt::UserRole, quint32(certificateType));

        QTreeWidgetItem* certificateItem = nullptr;
        if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
        {
            // A handle of 0 means no certificate was found for the key. The key then goes to the
            // end of the list, as it does when the certificate has no row.
            const CK_OBJECT_HANDLE certificate = pkcsManager.findKeyCerificate(mainSession, object);
            if (certificate != 0)
                certificateItem = findTreeItemById(tree, int(certificate));
        }
        if (certificateItem != nullptr)
        {
            // A key with a certificate row gets the other icon set: "icon_object_public_key.png"
            // becomes "icon_certificate_public_key.png".
            icon.replace(QStringLiteral("_object_"), QStringLiteral("_certificate_"));
            // Inserting directly below the certificate pushes down a key placed there earlier.
            // With public keys handled before private ones, a full set ends up as certificate,
            // private key, public key.
            tree->insertTopLevelItem(tree->indexOfTopLevelItem(certificateItem) + 1, item);
        }
        else
            tree->addTopLevelItem(item);
        item->setIcon(0, themeIcon(icon));
        // The first row built is the default, and the remembered object replaces it if it is still
        // on the token.
        if (toSelect == nullptr || object == remembered)
            toSelect = item;
    }
    giveCellToolTips(tree);
    if (toSelect != nullptr)
        tree->setCurrentItem(toSelect);
    // Called explicitly because the tree's change handler ignores a null item: with an empty list
    // this is what clears the selection and updates the menu.
    selectObjectItem(toSelect);
}

// A main session already on the slot stays; otherwise a new one replaces it.
bool MainWindow::placeMainSession(CK_SLOT_ID slotID)
{
    // A session whose info cannot be read is treated like one on another slot: it is closed and a
    // new one is opened.
    if (mainSession != 0)
    {
        CK_SESSION_INFO info{};
        if (pkcsManager.getSessionInfo(mainSession, &info) == 0 && info.slotID == slotID)
            return true;
        pkcsManager.closeSession(mainSession);
        mainSession = 0;
        // The held login belonged to the closed session, so the two are reset together.
        heldMainLogin = 0;
    }
    CK_SESSION_HANDLE session = 0;
    // On failure mainSession stays 0, because the old session is already closed by now.
    if (pkcsManager.openSession(slotID, &session) != 0)
        return false;
    mainSession = session;
    return true;
}

void MainWindow::listAttributeCertificates(const QVector<CK_OBJECT_HANDLE>& objects, bool logFailures,
                                           CK_OBJECT_HANDLE remembered)
{
    // Rows are only appended, so the tree must be empty on entry. showAttributeCertificatesObjects
    // clears it, also on behalf of firstTokenOperAcert.
    QTreeWidget* tree = form->objectsTreeWidget;
    QTreeWidgetItem* toSelect = nullptr;
    for (CK_OBJECT_HANDLE object : objects)
    {
        QVariant value;
        // The handles passed in cover certificates of all types, so class and type are checked
        // here. An object that fails either read is skipped without a log line, whatever
        // logFailures says.
        if (pkcsManager.getAttributeValue(mainSession, object, CKA_CLASS, &value) != 0 ||
            value.toUInt() != CKO_CERTIFICATE)
            continue;
        if (pkcsManager.getAttributeValue(mainSession, object, CKA_CERTIFICATE_TYPE, &value) != 0 ||
            value.toUInt() != attributeCertType)
            continue;
        const ObjectText text(pkcsManager, mainSession, object, logFailures, logFailures);
        auto* item =
            new QTreeWidgetItem(QStringList{tr("Attribute Certificate"), text.label, text.isPrivate});
        item->setData(0, Qt::UserRole, quint32(object));
        item->setData(1, Qt::UserRole, quint32(CKO_CERTIFICATE));
        item->setIcon(0, themeIcon(QStringLiteral("icons/icon_object_acertificate.png")));
        tree->addTopLevelItem(item);
        if (toSelect == nullptr || object == remembered)
            toSelect = item;
    }
    tree->setIndentation(0);
    giveCellToolTips(tree);
    if (toSelect != nullptr)
        tree->setCurrentItem(toSelect);
    selectObjectItem(toSelect);
}

// The reader name only decides which title is shown: empty means no usable token was found. The
// name in the title comes from the selected token's line.
void MainWindow::showAttributeCertificatesTitle(const QString& readerName)
{
    form->mainStackedWidget->setCurrentIndex(1);
    form->mainAreaLabel->setText(readerName.isEmpty()
                                     ? tr("No Operational Token with Attributes Certificates")
                                     : tr("Token '%1'").arg(tokenTitle(currentTokenItem, 55)));
}

void MainWindow::showAttributeCertificatesObjects()
{
    LogScope scope(logCategory, "showAttributeCertificatesObjects", className);
    form->mainStackedWidget->setCurrentIndex(1);
    const CK_OBJECT_HANDLE remembered =
        currentObjectItem != nullptr ? currentObjectItem->data(0, Qt::UserRole).toUInt() : 0;
    form->objectsTreeWidget->clear();
    currentObjectItem = nullptr;
    // With no token selected, slot 0 is asked for.
    const CK_SLOT_ID slotID =
        currentTokenItem != nullptr ? currentTokenItem->data(0, Qt::UserRole).toUInt() : 0;
    CK_SLOT_INFO slotInfo{};
    if (pkcsManager.getSlotInfo(slotID, &slotInfo) == 0)
    {
        // If the selected slot is unavailable or no session can be opened on it, the first slot
        // with a token is tried instead.
        if ((slotInfo.flags & CKF_SLOT_UNAVAILABLE) != 0 || !placeMainSession(slotID))
            firstTokenOperAcert();
        else
        {
            const QString readerName =
                fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription));
            QVector<CK_OBJECT_HANDLE> objects;
            // Passing false for publicOnly asks for private certificates too, unlike showObjects,
            // which holds them back until they are requested.
            pkcsManager.findObjectsByClass(mainSession, CKO_CERTIFICATE, false, &objects);
            showAttributeCertificatesTitle(readerName);
            listAttributeCertificates(objects, false, remembered);
        }
    }
    // Needed for the path where the slot info cannot be read: nothing is listed there, so no
    // selection call updates the menu after currentObjectItem was reset.
    updateMenu();
}

void MainWindow::firstTokenOperAcert()
{
    LogScope scope(logCategory, "firstTokenOperAcert", className);
    QString readerName;
    QVector<CK_OBJECT_HANDLE> objects;
    QVector<CK_SLOT_ID> slotList;
    pkcsManager.getSlotList(true, &slotList);
    if (!slotList.isEmpty())
    {
        CK_TOKEN_INFO tokenInfo{};
        CK_SLOT_INFO slotInfo{};
        // The first slot of the list is the sole candidate; if it fails a check below, later slots
        // are not tried.
        const CK_SLOT_ID slotID = slotList.first();
        // placeMainSession stands last because it may close the current session. A slot that fails
        // an earlier check leaves that session alone.
        if (pkcsManager.getTokenInfo(slotID, &tokenInfo) == 0 &&
            pkcsManager.getSlotInfo(slotID, &slotInfo) == 0 && (slotInfo.flags & CKF_SLOT_UNAVAILABLE) == 0 &&
            placeMainSession(slotID))
        {
            readerName = fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription));
            pkcsManager.findObjectsByClass(mainSession, CKO_CERTIFICATE, false, &objects);
        }
    }
    // Reached on failure too: the empty name and empty list then give the "No Operational Token"
    // title, no rows and a null selection.
    showAttributeCertificatesTitle(readerName);
    listAttributeCertificates(objects, true, 0);
}

void MainWindow::selectObjectItem(QTreeWidgetItem* pItem)
{
    currentObjectItem = pItem;
    updateMenu();
}

void MainWindow::selectDigitalIDItem(QTreeWidgetItem* pItem)
{
    currentDigitalIDItem = pItem;
    updateMenu();
}

void MainWindow::on_objectsTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    // A null item can arrive while the tree is being emptied. The filling code sets the pointer
    // itself, so it is ignored here.
    if (current != nullptr)
        selectObjectItem(current);
}

void MainWindow::on_digitalIDsTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    if (current != nullptr)
        selectDigitalIDItem(current);
}

void MainWindow::showDigitalIDs()
{
    LogScope scope(logCategory, "showDigitalIDs", className);
    form->mainStackedWidget->setCurrentIndex(2);
    form->mainAreaLabel->setText(tr("Digital IDs"));
    fillDigitalIDs();
}

// The tree's items point into the records: they and the current item go first.
void MainWindow::renewDigitalIDRecords()
{
    form->digitalIDsTreeWidget->clear();
    currentDigitalIDItem = nullptr;
    qDeleteAll(digitalIDs);
    digitalIDs.clear();
    // The new records are handed over to digitalIDs, which owns them until the next renewal
    // deletes them. Any record pointer kept across this call is left dangling.
    QList<QSystemCertificate*> records;
    SystemCertificates::enumerateSystemCertificates(&records, &pkcsManager);
    for (QSystemCertificate* record : qAsConst(records))
        digitalIDs.append(record);
}

void MainWindow::fillDigitalIDs()
{
    // The selection is remembered by digest, copied before the renewal, because both the item and
    // its record are deleted there.
    QByteArray remembered;
    if (currentDigitalIDItem != nullptr)
        if (auto* record =
                static_cast<QSystemCertificate*>(currentDigitalIDItem->data(0, Qt::UserRole).value<void*>()))
            remembered = record->digest;
    renewDigitalIDRecords();
    const QHash<CK_SLOT_ID, QString> tokenNames = digitalIDTokenNames();
    QTreeWidget* tree = form->digitalIDsTreeWidget;
    QTreeWidgetItem* toSelect = nullptr;
    for (QSystemCertificate* record : qAsConst(digitalIDs))
    {
        QStringList texts = record->listColumns();
        // The token label is the fallback for a slot without an entry in tokenNames, which is the
        // case for records with slot 0.
        texts << record->label << tokenNames.value(record->slotID, record->tokenLabel);
        auto* item = new QTreeWidgetItem(texts);
        item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(record)));
        item->setIcon(0,
                      themeIcon(record->slotID != 0 ? QStringLiteral("icons/icon_certificate_token.png")
                                                    : QStringLiteral("icons/icon_certificate_computer.png")));
        // The limit is inclusive: 30 days left turns the row red, 31 does not. A record without a
        // parsed certificate keeps the normal colour.
        if (record->certificate != nullptr && record->certificate->daysToExpire() <= 30)
            for (int column = 0; column < 5; ++column)
                item->setForeground(column, QBrush(QColor(QStringLiteral("#b00000"))));
        tree->addTopLevelItem(item);
        // If two records share the remembered digest, say one certificate on two tokens, the later
        // row is selected. An empty digest matches nothing, so the first row stays selected.
        if (toSelect == nullptr || (!remembered.isEmpty() && record->digest == remembered))
            toSelect = item;
    }
    giveCellToolTips(tree);
    if (toSelect != nullptr)
        tree->setCurrentItem(toSelect);
    selectDigitalIDItem(toSelect);
}

// The Token column by slot: two tokens with one label name their readers (or serials), else two
// digital IDs of alike tokens read the same but for their seconds.
QHash<CK_SLOT_ID, QString> MainWindow::digitalIDTokenNames()
{
    QVector<CK_SLOT_ID> slotIDs;
    QVector<TokenIdentity> tokens;
    for (const QSystemCertificate* record : qAsConst(digitalIDs))
    {
        // Slot 0 is no token, and the first record of a slot supplies the label for that slot.
        if (record->slotID == 0 || slotIDs.contains(record->slotID))
            continue;
        CK_SLOT_INFO info{};
        QString reader;
        if (pkcsManager.getSlotInfo(record->slotID, &info) == 0)
            reader = fromFixedUtf8(info.slotDescription, int(sizeof info.slotDescription));
        // slotIDs and tokens must grow together: the serial callback and the final loop use one
        // index for both.
        slotIDs << record->slotID;
        tokens << TokenIdentity{record->tokenLabel, reader};
    }
    // The serial is read inside the callback, so a token is asked for it only when the naming
    // calls for it. A failed read gives an empty serial.
    const QStringList names =
        tokenNamesApart(tokens,
                        [this, &slotIDs](int i)
                        {
                            CK_TOKEN_INFO info{};
                            if (pkcsManager.getTokenInfo(slotIDs[i], &info) != 0)
                                return QString();
                            return fromFixedUtf8(info.serialNumber, int(sizeof info.serialNumber));
                        });
    QHash<CK_SLOT_ID, QString> bySlot;
    for (int i = 0; i < slotIDs.size(); ++i)
        bySlot.insert(slotIDs[i], names[i]);
    return bySlot;
}

// Renews the records; a page that lists them is refilled with them, so no item
// is left pointing at a deleted record.
int MainWindow::getNumberOfDigitalIDs()
{
    LogScope scope(logCategory, "getNumberOfDigitalIDs", className);
    // Rows in the tree mean that items point at the records, so the refill has to go through
    // fillDigitalIDs. Either way the certificates are enumerated again, which makes this more than
    // a plain count.
    if (form->digitalIDsTreeWidget->topLevelItemCount() > 0)
        fillDigitalIDs();
    else
        renewDigitalIDRecords();
    return digitalIDs.size();
}

// Checks that the PIN object can be found and tells the user if not; the handle itself is not
// passed on. The PUK change calls this before it logs out, so a refusal leaves the login as it
// was.
bool MainWindow::getObjectPIN(CK_SESSION_HANDLE session)
{
    LogScope scope(logCategory, "getObjectPIN", className);
    CK_OBJECT_HANDLE pinObject = 0;
    const quint32 rv = findUserPinObject(&pkcsManager, session, &pinObject);
    // A search that succeeds but yields handle 0 counts as a failure too, and the message then
    // shows code 0x0.
    if (rv == 0 && pinObject != 0)
        return true;
    QMessageDialog::showError(
        tr("Error querying the pin object (0x%1). See in information of the token the state "
           "of the PIN. If you have any questions please, contact your RA.")
            .arg(hex(rv)),
        this, nullptr);
    // The log line gives the code in decimal while the dialog shows hex: 0xa0 on screen is 160 in
    // the log.
    if (logLevel() <= LOG_WARN)
        LogLine(LOG_WARN) << QStringLiteral(
                                 "Error retrieving the TriesRemaining on the PIN for the log entry. Error = ")
                          << QString::number(rv);
    return false;
}
