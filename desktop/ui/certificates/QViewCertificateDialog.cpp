/*
 * Shows one certificate as a tree of named rows, lists the CA certificates found for it, and lets
 * the user save, verify or copy what is shown. The constructor duplicates the caller's record, and
 * the later steps read that copy. It builds the information tree first and the certification path
 * second, and the path step also adds each CA certificate it finds to the copy's certificate,
 * which the verify slot then validates. The static tables at the top turn numeric attribute types
 * and usage bits into translated names. Path rows carry raw pointers to records the dialog owns
 * until its destructor runs, and a double click on such a row opens another viewer on that record.
 */
#include "QViewCertificateDialog.h"

#include "ColumnFit.h"
#include "CertificateVerificationMessages.h"
#include "CertificateViewForm.h"
#include "Configuration.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QCertificate.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeWidget>

namespace
{
const int logCategory = 11;
const char* const className = "QViewCertificateDialog";

QString desktopFolder()
{
    // The static local is filled on the first call and kept for the life of the process, so a
    // desktop folder moved later is not noticed.
    static const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return folder;
}

// One entry of the attribute table; nid is compared with the type numbers that
// QCertificate::subject and QCertificate::issuer put in their lists.
struct NameRow
{
    int nid;
    const char* name;
};

// The name attributes' row names, translated in the general context.
const NameRow attributeNames[] = {
    {13, QT_TRANSLATE_NOOP("QObject", "Common Name")},
    {14, QT_TRANSLATE_NOOP("QObject", "Country")},
    {15, QT_TRANSLATE_NOOP("QObject", "Locality")},
    {16, QT_TRANSLATE_NOOP("QObject", "State")},
    {17, QT_TRANSLATE_NOOP("QObject", "Organization")},
    {18, QT_TRANSLATE_NOOP("QObject", "Organization Unit")},
    {48, QT_TRANSLATE_NOOP("QObject", "Email")},
    {391, QT_TRANSLATE_NOOP("QObject", "Domain Component")},
    {649, QT_TRANSLATE_NOOP("QObject", "UPN")},
    {660, QT_TRANSLATE_NOOP("QObject", "Street Address")},
    {661, QT_TRANSLATE_NOOP("QObject", "Postal Code")},
    {860, QT_TRANSLATE_NOOP("QObject", "Business")},
    {861, QT_TRANSLATE_NOOP("QObject", "Postal Address")},
    {864, QT_TRANSLATE_NOOP("QObject", "Telehpone")},
    {889, QT_TRANSLATE_NOOP("QObject", "House ID")},
};

// Searches the table from the top and translates at call time, because the table holds only
// untranslated literals; the context given here must equal the one in the QT_TRANSLATE_NOOP marks
// or the lookup finds no translation. For example, 13 gives "Common Name", while a number with no
// row, such as 50, gives "Other".
QString attributeName(int nid)
{
    for (const NameRow& row : attributeNames)
        if (row.nid == nid)
            return QCoreApplication::translate("QObject", row.name);
    return QCoreApplication::translate("QObject", "Other");
}

// One usage bit with its untranslated name; usageNames tests each bit on its own, so a row should
// hold a single-bit mask.
struct UsageRow
{
    quint32 bit;
    const char* name;
};

// decipherOnly (0x100) has no name and is not shown.
const UsageRow keyUsageNames[] = {
    {0x01, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Digital Signature")},
    {0x02, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Non Repudiation")},
    {0x04, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Key Encipherment")},
    {0x08, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Data Encipherment")},
    {0x10, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Key Agreement")},
    {0x20, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Certificate Signing")},
    {0x40, QT_TRANSLATE_NOOP("QViewCertificateDialog", "CRL Signing")},
    {0x80, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Encryption")},
};

// These bits start at 0x200, above those of the key usage table, but the two tables are applied to
// different values: keyUsage() for the first, extendedKeyUsage() for this one.
const UsageRow extendedUsageNames[] = {
    {0x200, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Server Authentication")},
    {0x400, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Client Authentication")},
    {0x800, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Code Signing")},
    {0x1000, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Secure Email")},
    {0x2000, QT_TRANSLATE_NOOP("QViewCertificateDialog", "IPSec Endpoint Authentication")},
    {0x4000, QT_TRANSLATE_NOOP("QViewCertificateDialog", "IPSec Tunnel Authentication")},
    {0x8000, QT_TRANSLATE_NOOP("QViewCertificateDialog", "IPSec User Authentication")},
    {0x10000, QT_TRANSLATE_NOOP("QViewCertificateDialog", "Time Stamping")},
    {0x20000, QT_TRANSLATE_NOOP("QViewCertificateDialog", "OCSP Authentication")},
};

// Collects the names of the set bits in table order; N is deduced from the array, so a new row
// needs no change here. For example, bits 0x05 match 0x01 and 0x04 and give "Digital Signature"
// and "Key Encipherment". Bits without a row are passed over, and 0 gives an empty list, for which
// addUsageGroup adds no row.
template <size_t N> QStringList usageNames(const UsageRow (&rows)[N], quint32 bits)
{
    QStringList names;
    for (const UsageRow& row : rows)
        if (bits & row.bit)
            names << QCoreApplication::translate("QViewCertificateDialog", row.name);
    return names;
}

// Pairs a prefix with the QCertificate getter that supplies its text. The getters are not const,
// so they can only be called on a certificate that may be modified.
struct SummaryPart
{
    const char* prefix;
    QString (QCertificate::*getter)();
};

// The table order is the order of the parts in the one-line owner summary. The issuer table
// repeats the same prefixes in the same order with the issuer getters, so a part added to one
// usually belongs in the other too.
const SummaryPart subjectParts[] = {
    {"CN=", &QCertificate::subjectCommonName},       {"OU=", &QCertificate::subjectOrganizationUnit},
    {"O=", &QCertificate::subjectOrganization},      {"L=", &QCertificate::subjectLocality},
    {"S=", &QCertificate::subjectStateorProvince},   {"C=", &QCertificate::subjectCountry},
    {"PC=", &QCertificate::subjectPostalCode},       {"SA=", &QCertificate::subjectStreetAddress},
    {"BC=", &QCertificate::subjectBusinessCategory}, {"PA=", &QCertificate::subjectPostalAddress},
    {"HI=", &QCertificate::subjectHouseIdentifier},  {"TN=", &QCertificate::subjectTelephoneNumber},
    {"DC=", &QCertificate::subjectDomainComponent},  {"UPN=", &QCertificate::subjectUPN},
};

const SummaryPart issuerParts[] = {
    {"CN=", &QCertificate::issuerCommonName},       {"OU=", &QCertificate::issuerOrganizationUnit},
    {"O=", &QCertificate::issuerOrganization},      {"L=", &QCertificate::issuerLocality},
    {"S=", &QCertificate::issuerStateorProvince},   {"C=", &QCertificate::issuerCountry},
    {"PC=", &QCertificate::issuerPostalCode},       {"SA=", &QCertificate::issuerStreetAddress},
    {"BC=", &QCertificate::issuerBusinessCategory}, {"PA=", &QCertificate::issuerPostalAddress},
    {"HI=", &QCertificate::issuerHouseIdentifier},  {"TN=", &QCertificate::issuerTelephoneNumber},
    {"DC=", &QCertificate::issuerDomainComponent},  {"UPN=", &QCertificate::issuerUPN},
};

// Calls each getter in turn and keeps only the texts that are not empty, so no bare prefix
// appears. A certificate with common name A, no unit and organization B gives "CN=A" and "O=B",
// which the caller joins to "CN=A, O=B".
template <size_t N> QStringList summaryParts(QCertificate& certificate, const SummaryPart (&parts)[N])
{
    QStringList present;
    for (const SummaryPart& part : parts)
    {
        const QString text = (certificate.*part.getter)();
        if (!text.isEmpty())
            present << QLatin1String(part.prefix) + text;
    }
    return present;
}

// Adds a top row with the joined summary and one child per attribute. types and values are
// parallel lists: entry i of one belongs to entry i of the other, and the loop stops at the
// shorter, so a length mismatch drops the surplus instead of reading past the end. The tool tip
// repeats the summary, which may be too long for its cell.
void addNameGroup(QTreeWidget* tree, const QString& title, const QString& summary, const QVector<int>& types,
                  const QVector<QString>& values)
{
    auto* group = new QTreeWidgetItem(QStringList{title, summary});
    group->setToolTip(1, plainToolTip(summary));
    tree->addTopLevelItem(group);
    for (int i = 0; i < types.size() && i < values.size(); ++i)
        addDetailItem(group, attributeName(types[i]), values[i]);
}

// Adds no row at all for an empty list. Each child gets its name in column 0 and an empty column
// 1, and fillGeneralInformation relies on that empty cell to recognise the rows it stretches
// across both columns.
void addUsageGroup(QTreeWidget* tree, const QString& title, const QStringList& names)
{
    if (names.isEmpty())
        return;
    const QString all = names.join(QStringLiteral(", "));
    auto* group = new QTreeWidgetItem(QStringList{title, all});
    group->setToolTip(1, plainToolTip(all));
    tree->addTopLevelItem(group);
    for (const QString& name : names)
        group->addChild(new QTreeWidgetItem(QStringList{name, QString()}));
}

} // namespace

namespace Ui
{
// Hides the base form's setupUi with one that supplies this dialog's object name and title; the
// title is passed as an untranslated literal marked for the translation tools.
struct QViewCertificateDialog : CertificateViewForm
{
    void setupUi(QDialog* dialog)
    {
        CertificateViewForm::setupUi(dialog, "QViewCertificateDialog",
                                     QT_TRANSLATE_NOOP("QViewCertificateDialog", "Certificate Information"));
    }
};
} // namespace Ui

// The widgets must exist before anything else touches them, so setupUi comes first, and the record
// is copied before any row is built from it. Both record and manager may be null: the information
// tree is then still filled, and the path part is hidden.
QViewCertificateDialog::QViewCertificateDialog(QPKCSManager* manager, QSystemCertificate* shown,
                                               QWidget* parent)
    : QBaseDialog(parent), manager(manager), form(new Ui::QViewCertificateDialog)
{
    LogScope scope(logCategory, "QViewCertificateDialog", className);
    form->setupUi(this);
    // The caller's record may be a cache record that a token removal frees.
    if (shown != nullptr)
    {
        // A default-constructed unique_lock holds no mutex, so without a manager the copy is made
        // unlocked. The lock ends with this block, before the slower work of filling the views.
        auto lock =
            manager != nullptr ? manager->lockCertificateCache() : std::unique_lock<std::recursive_mutex>();
        record = shown->duplicate();
    }
    // The button stays visible only when the setting reads exactly "on"; any other value hides it.
    // The save button below follows the same rule.
    if (readSetting(QStringLiteral("Actions/VerifyCertificate")) != QLatin1String("on"))
        form->verifyButton->hide();
    connect(form->verifyButton, &QPushButton::clicked, this, &QViewCertificateDialog::onverifyButton_clicked);
    QCertificate* certificate = record != nullptr ? record->certificate : nullptr;
    // Below 0 only once notAfter has passed: on its last day a certificate counts 0 days.
    int days = certificate != nullptr ? int(certificate->daysToExpire()) : -1;
    // Makes the day count agree with hasExpired(), since whole days alone can't tell the last day
    // from the first one after it. An expired certificate with a count of 0 becomes -1, and a
    // valid one with a count of -1 becomes 0. A missing certificate also ends at -1.
    if (certificate == nullptr || certificate->hasExpired())
        days = qMin(days, -1);
    else
        days = qMax(days, 0);
    if (readSetting(QStringLiteral("Actions/SaveObjectAction")) != QLatin1String("on"))
        form->saveButton->hide();
    // Without a certificate a default-constructed one is passed, so the callee always has an
    // object to read.
    fillGeneralInformation(certificate != nullptr ? *certificate : QCertificate(), days);
    // Both actions are children of the dialog, which frees them. They appear as the tree's context
    // menu because fillGeneralInformation sets the Qt::ActionsContextMenu policy.
    auto* copy = new QAction(tr("&Copy"), this);
    auto* copyAll = new QAction(tr("&Copy all"), this);
    form->generalInformationTreeWidget->addAction(copy);
    form->generalInformationTreeWidget->addAction(copyAll);
    connect(copy, &QAction::triggered, this, &QViewCertificateDialog::contextMenuCopy);
    connect(copyAll, &QAction::triggered, this, &QViewCertificateDialog::contextMenuCopyAll);
    fillCertificationPath();
}

// The path entries and the record are duplicates owned by this dialog, so they are freed here and
// nowhere else in its methods.
QViewCertificateDialog::~QViewCertificateDialog()
{
    delete form;
    qDeleteAll(certificationPath);
    delete record;
}

// Works in two phases: it copies the CA records under the cache lock, then builds the rows from
// the copies with the lock released. The rows are built only if the path is not empty, which
// implies that record and its certificate are not null.
void QViewCertificateDialog::fillCertificationPath()
{
    if (record != nullptr && record->certificate != nullptr && manager != nullptr)
    {
        // The cache's records are copied while it is held still: the path rows and a
        // later double click read the copies.
        auto lock = manager->lockCertificateCache();
        // These pointers belong to the cache and are good only while the lock is held, so this
        // list stays local and is never deleted through.
        QVector<QSystemCertificate*> cached;
        manager->findCACertificate(record, cached);
        for (QSystemCertificate* link : qAsConst(cached))
            certificationPath.append(link->duplicate());
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QStringLiteral("It was found %1 CA certificates from '%2'")
                                  .arg(certificationPath.size())
                                  .arg(record != nullptr ? record->label : QString());
    // With no CA certificate there is nothing to list: both section labels and the path tree are
    // hidden, and the tree's columns are never set up.
    if (certificationPath.isEmpty())
    {
        form->generalInformationLabel->hide();
        form->rootCertficatesLabel->hide();
        form->rootCertficatesTreeWidget->hide();
        return;
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QStringLiteral("The certificate has a CA Certificate");
    QTreeWidget* tree = form->rootCertficatesTreeWidget;
    tree->setColumnCount(4);
    tree->setHeaderLabels({tr("Issued to"), tr("Issued by"), tr("Expiration Date"), tr("Certificate Store")});
    const int widths[] = {180, 180, 150, 150};
    for (int column = 0; column < 4; ++column)
        tree->setColumnWidth(column, widths[column]);
    applyRightToLeftLayout(tree);
    // The expiry and the store tell two links apart: kept whole, the names wrap at spaces.
    fitPathView(*form, {2, 3});
    for (QSystemCertificate* link : qAsConst(certificationPath))
    {
        QCertificate* certificate = link->certificate;
        QString store;
        // A nonzero slot means the link came from a token and is shown with the token's label;
        // slot 0 means a system store, whose name is read below.
        if (link->slotID != 0)
            store = link->tokenLabel;
        else
        {
            const QByteArray name = link->getSystemStore();
            // Cuts the name at its first zero byte, if it has one. The bytes "CA", zero, "x" have
            // it at index 2, so left(2) gives "CA"; with no zero byte indexOf returns -1 and the
            // whole array is used.
            store = QString::fromUtf8(name.left(name.indexOf('\0') < 0 ? name.size() : name.indexOf('\0')));
            if (store.isEmpty())
                store = tr("Trusted Root CA's");
        }
        auto* item = new QTreeWidgetItem(
            {certificate->subjectLabel(), certificate->issuerCommonName(),
             certificate->expirationDate().toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
             store});
        // Stored as void* because QVariant handles that type without registration; the double
        // click slot must cast it back to exactly QSystemCertificate*. The row does not own the
        // record, so certificationPath must not be emptied while rows remain.
        item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(link)));
        tree->addTopLevelItem(item);
        // The link also goes to the certificate that onverifyButton_clicked validates, so filling
        // the path has an effect beyond the display.
        record->certificate->addCACertificate(*certificate);
    }
    giveCellToolTips(tree);
}

// Runs the validation through verifyAndShow, with the callback passing the detail and cancel
// pointers straight on to validate(). The lambda holds a plain pointer into record, so record must
// live until verifyAndShow returns. With no certificate the callback reports 0x80001019 instead of
// calling validate().
void QViewCertificateDialog::onverifyButton_clicked()
{
    LogScope scope(logCategory, "onverifyButton_clicked", className);
    QCertificate* certificate = record != nullptr ? record->certificate : nullptr;
    // Disabled until verifyAndShow returns, so a second click can't start another run if events
    // are handled in the meantime.
    form->verifyButton->setEnabled(false);
    verifyAndShow(
        [certificate](VerificationDetail* detail, const std::atomic<bool>* cancelled)
        { return certificate != nullptr ? certificate->validate(detail, cancelled) : quint32(0x80001019); },
        false, this);
    form->verifyButton->setEnabled(true);
}

void QViewCertificateDialog::on_saveButton_clicked()
{
    LogScope scope(logCategory, "on_saveButton_clicked", className);
    QString name = FileDialogs::getSaveFileName(this, tr("Save Certificate"), desktopFolder(),
                                                QStringLiteral("Certificate File (*.cer)"));
    name = appendFileExtension(name, QStringLiteral(".cer"));
    // Tested after the extension step, so a cancelled file dialog ends here only as long as
    // appendFileExtension leaves an empty name empty.
    if (name.isEmpty() || record == nullptr || record->certificate == nullptr)
        return;
    const quint32 result = record->certificate->save(name, false, 32);
    // 0 means success; any other code is shown in hexadecimal, so 0x80001019 appears as "Failed to
    // save (0x80001019).".
    if (result != 0)
        QMessageDialog::showError(tr("Failed to save (0x%1).").arg(result, 0, 16), this, nullptr);
    else
        QMessageDialog::showInformation(tr("Object is saved successfully."), this, nullptr);
}

// Opens a nested viewer on the link behind the row. A row without stored data yields a null
// pointer and is ignored.
void QViewCertificateDialog::on_rootCertficatesTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int)
{
    if (item == nullptr)
        return;
    auto* link = static_cast<QSystemCertificate*>(item->data(0, Qt::UserRole).value<void*>());
    if (link == nullptr)
        return;
    // The link stays valid during exec() because this dialog still owns it, and the new viewer
    // makes its own duplicate anyway. Its parent is this dialog's parent, not this dialog.
    QViewCertificateDialog viewer(manager, link, parentWidget());
    viewer.exec();
}

// Keeps at most one group open through this slot: expanding a second one collapses the one
// remembered before it. Collapsing does not emit itemExpanded, so the slot does not call itself.
// The remembered pointer belongs to the tree, so code that removes rows must reset it.
void QViewCertificateDialog::on_generalInformationTreeWidget_itemExpanded(QTreeWidgetItem* item)
{
    form->generalInformationTreeWidget->clearSelection();
    if (lastExpandedItem != nullptr && lastExpandedItem != item)
    {
        lastExpandedItem->setExpanded(false);
        lastExpandedItem->setSelected(false);
    }
    lastExpandedItem = item;
    if (item != nullptr)
        item->setSelected(true);
}

// Copies the current row, which is the one with keyboard focus and need not be the selected one;
// with no current row the clipboard is left as it was.
void QViewCertificateDialog::contextMenuCopy()
{
    QTreeWidgetItem* item = form->generalInformationTreeWidget->currentItem();
    if (item == nullptr)
        return;
    // The clipboard object belongs to the application and must not be deleted here.
    clipboard = QApplication::clipboard();
    clipboard->setText(rowCopyText(item, 1, 1), QClipboard::Clipboard);
    emit updateMainStatus(tr("The information was copied."));
}

void QViewCertificateDialog::contextMenuCopyAll()
{
    clipboard = QApplication::clipboard();
    clipboard->setText(allInfoToText(), QClipboard::Clipboard);
    emit updateMainStatus(tr("The entire information was copied."));
}

// The last argument follows the column count; with the two columns set in fillGeneralInformation
// it is 1, the same range contextMenuCopy passes for a single row.
QString QViewCertificateDialog::allInfoToText()
{
    return topRowsText(form->generalInformationTreeWidget, 1,
                       form->generalInformationTreeWidget->columnCount() - 1);
}

// Adds the rows from top to bottom in display order, so moving a block moves its row. daysToExpire
// must already be reconciled with the expiry state, as the constructor does, because only its sign
// decides whether the certificate is called expired.
void QViewCertificateDialog::fillGeneralInformation(const QCertificate& shownCertificate, int daysToExpire)
{
    LogScope scope(logCategory, "fillGeneralInformation", className);
    // The getters are not const: read a copy that shares the same certificate.
    QCertificate certificate(shownCertificate);
    QTreeWidget* tree = form->generalInformationTreeWidget;
    // The status row appears only from 30 days down: 31 adds none, 30 reads "will expire in 30
    // days", 0 reads "today" and -1 reads "has expired".
    if (daysToExpire <= 30)
    {
        const QString status = daysToExpire < 0 ? tr("The certificate has expired")
                               : daysToExpire == 0
                                   ? tr("The certificate will expire today")
                                   : tr("The certificate will expire in %1 days").arg(daysToExpire);
        auto* item = new QTreeWidgetItem(QStringList{tr("Status:"), status});
        item->setForeground(1, QBrush(QColor(QStringLiteral("#b00000"))));
        tree->addTopLevelItem(item);
    }
    tree->setColumnCount(2);
    // The names are short: the values (a SHA-1 fingerprint, a serial number) take the room.
    tree->setColumnWidth(0, 170);
    tree->setColumnWidth(1, 480);
    // Makes the tree show its own actions as the context menu; without it the two copy actions
    // would not appear on a right click.
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    applyRightToLeftLayout(tree);
    // A long name wraps in its cell rather than being cut.
    tree->setWordWrap(true);
    ColumnFit::install(tree);

    QStringList subject = summaryParts(certificate, subjectParts);
    const QVector<QString> emails = certificate.subjectEmails();
    // All addresses share one part, so two of them read "E=a, b" at the end of the owner summary.
    if (!emails.isEmpty())
        subject << QStringLiteral("E=") + QStringList(emails.toList()).join(QStringLiteral(", "));
    const QStringList issuer = summaryParts(certificate, issuerParts);
    const QStringList usages = usageNames(keyUsageNames, certificate.keyUsage());
    const QStringList extendedUsages = usageNames(extendedUsageNames, certificate.extendedKeyUsage());

    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{tr("Version:"), certificate.version()}));
    tree->addTopLevelItem(
        new QTreeWidgetItem(QStringList{tr("Serial Number:"), toHexColonString(certificate.serialNumber())}));
    QVector<int> types;
    QVector<QString> values;
    certificate.subject(types, values);
    addNameGroup(tree, tr("Owner Information"), subject.join(QStringLiteral(", ")), types, values);
    // The two lists are reused for the issuer, so they are emptied first and no owner attribute
    // can carry over into the issuer group.
    types.clear();
    values.clear();
    certificate.issuer(types, values);
    addNameGroup(tree, tr("Issuer Information"), issuer.join(QStringLiteral(", ")), types, values);
    addUsageGroup(tree, tr("Usage"), usages);
    addUsageGroup(tree, tr("Extended Usage"), extendedUsages);
    // Lets child rows that have a name but no value use the full width, mainly the usage names. It
    // has to run after the groups are in the tree, because spanning has no effect on an item that
    // belongs to no view.
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
    {
        QTreeWidgetItem* group = tree->topLevelItem(row);
        for (int i = 0; i < group->childCount(); ++i)
            if (!group->child(i)->text(0).isEmpty() && group->child(i)->text(1).isEmpty())
                group->child(i)->setFirstColumnSpanned(true);
    }
    const QString dateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
    // Dates are shown in the computer's time zone, so the day can differ from the one in the
    // certificate: 23:30 UTC reads as 01:30 on the next day where local time is two hours ahead.
    tree->addTopLevelItem(new QTreeWidgetItem(
        QStringList{tr("Issuing date:"), certificate.issuingDate().toLocalTime().toString(dateFormat)}));
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{
        tr("Expiration date:"), certificate.expirationDate().toLocalTime().toString(dateFormat)}));
    // The argument of digest() selects the algorithm: 1 for the SHA-1 row and 2 for the MD5 row
    // below, so the number and the label must be changed together.
    tree->addTopLevelItem(
        new QTreeWidgetItem(QStringList{tr("SHA1 Fingerprint:"), toHexColonString(certificate.digest(1))}));
    tree->addTopLevelItem(
        new QTreeWidgetItem(QStringList{tr("MD5 Fingerprint:"), toHexColonString(certificate.digest(2))}));
    tree->addTopLevelItem(
        new QTreeWidgetItem(QStringList{tr("Public Key:"), certificate.sizeAndTypePubKey()}));

    // Called last, when the tree holds all its rows; a row added after this call would not be
    // there for it to style.
    styleInformationRows(tree);
}
