/*
 * Shows one attribute certificate: a tree with its version, serial number, holder, issuer,
 * validity, attributes and extensions, and a second tree with the CA certificates found for it.
 * The constructor fills both through fillTreeWidget, which ends with the certification path. Names
 * and values travel as parallel lists that joinValues turns into one line of text.
 * addAttributeRows and fillAttribute share the lists namesA to valuesB and the items sectionItem
 * and attributeItem as working state. The path consists of copies freed with the dialog; the
 * record is not freed here.
 */
#include "QViewAttrCertificateDialog.h"

#include "ColumnFit.h"
#include "CertificateVerificationMessages.h"
#include "CertificateViewForm.h"
#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QACertificate.h"
#include "QCertificate.h"
#include "QMessageDialog.h"
#include "QOpenSSL.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"
#include "certificates/QViewCertificateDialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
const int logCategory = 11;
const char* const className = "QViewAttrCertificateDialog";

// The attribute decoders' own codes.
const int unknownAttribute = 10008;
// The codes from here to group must stay consecutive: addAttributeRows takes its label from an
// array at the code minus authenticationInfo, so 357 gives index 3, the group label.
const int authenticationInfo = 354;
const int accessIdentity = 355;
const int chargingIdentity = 356;
const int group = 357;
const int role = 400;

// One row of the table that getNameFromValue searches from the top. The name is kept as source
// text and translated at each lookup.
struct KeyName
{
    int key;
    const char* name;
};

// General-name kinds (0 to 8), directory attribute types and the decoders' codes;
// key 8 (registered identifier) has no name.
const KeyName keyNames[] = {
    {0, QT_TRANSLATE_NOOP("QObject", "Other Name")},
    {1, QT_TRANSLATE_NOOP("QObject", "Email")},
    {2, QT_TRANSLATE_NOOP("QObject", "DNS")},
    {3, QT_TRANSLATE_NOOP("QObject", "X400Name")},
    {4, QT_TRANSLATE_NOOP("QObject", "Telehpone")},
    {5, QT_TRANSLATE_NOOP("QObject", "Edit Party Name")},
    {6, QT_TRANSLATE_NOOP("QObject", "URI")},
    {7, QT_TRANSLATE_NOOP("QObject", "IP Address")},
    {8, ""},
    {13, QT_TRANSLATE_NOOP("QObject", "Common Name")},
    {14, QT_TRANSLATE_NOOP("QObject", "Country")},
    {15, QT_TRANSLATE_NOOP("QObject", "Locality")},
    {16, QT_TRANSLATE_NOOP("QObject", "State")},
    {17, QT_TRANSLATE_NOOP("QObject", "Organization")},
    {18, QT_TRANSLATE_NOOP("QObject", "Organization Unit")},
    {48, QT_TRANSLATE_NOOP("QObject", "Email")},
    {105, QT_TRANSLATE_NOOP("QObject", "Serial Number")},
    {660, QT_TRANSLATE_NOOP("QObject", "Street Address")},
    {661, QT_TRANSLATE_NOOP("QObject", "Postal Code")},
    {860, QT_TRANSLATE_NOOP("QObject", "Business")},
    {861, QT_TRANSLATE_NOOP("QObject", "Postal Address")},
    {864, QT_TRANSLATE_NOOP("QObject", "Telehpone")},
    {889, QT_TRANSLATE_NOOP("QObject", "House ID")},
    {10001, QT_TRANSLATE_NOOP("QObject", "Print Value")},
    {10002, QT_TRANSLATE_NOOP("QObject", "Service information")},
    {10003, QT_TRANSLATE_NOOP("QObject", "Authorization Information")},
    {10004, QT_TRANSLATE_NOOP("QObject", "Ident information")},
    {10005, QT_TRANSLATE_NOOP("QObject", "Policy Authority information")},
    {10006, QT_TRANSLATE_NOOP("QObject", "Group Name")},
    {10007, QT_TRANSLATE_NOOP("QObject", "First attribute field holds")},
    {10008, QT_TRANSLATE_NOOP("QObject", "Holder Data")},
    {10009, QT_TRANSLATE_NOOP("QObject", "Employee Number")},
    {10010, QT_TRANSLATE_NOOP("QObject", "CPF")},
};

// A value that names an identifier of the OID map is shown by the map's text.
QString mappedValue(const QString& value)
{
    const QString mapped = oidName(QStringLiteral("OIDS/") + value);
    return mapped.isEmpty() ? value : mapped;
}

// The lists come from a certificate read off a token: read pairs only.
int pairCount(const QVector<QString>& names, const QVector<QString>& values)
{
    // Three names and two values count as two pairs, so an index below the result is valid in both
    // lists.
    return std::min(names.size(), values.size());
}

void logError(const QString& text)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << text;
}

void logDebug(const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// The tool tip of a shortened value row: the uncut text, once the shown one is long.
void setLongValueTip(QTreeWidgetItem* item, const QString& uncut)
{
    // Column 1 holds the shown value: 25 characters get no tip, 26 do.
    if (item->text(1).size() > 25)
        item->setToolTip(1, plainToolTip(uncut));
}

bool leadsTo(const QTreeWidgetItem* ancestor, const QTreeWidgetItem* item)
{
    // The walk starts at the item's parent, so a row does not lead to itself; a null item gives
    // false.
    for (const QTreeWidgetItem* up = item != nullptr ? item->parent() : nullptr; up != nullptr;
         up = up->parent())
        if (up == ancestor)
            return true;
    return false;
}
} // namespace

namespace Ui
{
// Reuses the layout of the common certificate view and changes only its heading, spacing and the
// style of the path's label. It relies on the widgets and layouts made by the base's setupUi, so
// that call comes first.
struct QViewAttrCertificateDialog : CertificateViewForm
{
    void setupUi(QDialog* dialog)
    {
        CertificateViewForm::setupUi(
            dialog, "QViewAttrCertificateDialog",
            QT_TRANSLATE_NOOP("QViewAttrCertificateDialog", "Attribute Certificate Information"));
        verticalLayout->setSpacing(0);
        verticalLayout_2->setSpacing(6);
        // The whole general information and three lines of a long path share the dialog's height:
        // the frame's margins and the gaps above each part give up what they can spare.
        gridLayout_3->setContentsMargins(20, 10, 20, 10);
        // The second entry of this layout must be a spacer: spacerItem() gives null for a widget
        // or a layout, so inserting or moving entries in the common form breaks this line.
        verticalLayout_2->itemAt(1)->spacerItem()->changeSize(20, 2, QSizePolicy::Minimum,
                                                              QSizePolicy::Fixed);
        rootCertficatesLabel->setStyleSheet(QStringLiteral(
            "border-top: 2px solid white;\npadding-top: 6px;\nfont-size:15px;\nfont-weight: bold;"));
    }
};
} // namespace Ui

QViewAttrCertificateDialog::QViewAttrCertificateDialog(QPKCSManager* manager, QSystemACertificate* record,
                                                       QWidget* parent)
    : QBaseDialog(parent), manager(manager), record(record), form(new Ui::QViewAttrCertificateDialog)
{
    LogScope scope(logCategory, "QViewAttrCertificateDialog", className);
    form->setupUi(this);
    if (record != nullptr)
        certificate = record->attributeCertificate;
    form->saveButton->hide();
    // The check is offered only for a certificate that names an OCSP address, and only while the
    // setting reads "on"; any other value hides the button. The null test comes first because the
    // address is read from the certificate.
    const bool verifiable =
        certificate != nullptr && !certificate->getUrlOCSP().isEmpty() &&
        readSetting(QStringLiteral("Actions/VerifyAttributeCertificate")) == QLatin1String("on");
    if (!verifiable)
        form->verifyButton->hide();
    connect(form->verifyButton, &QPushButton::clicked, this,
            &QViewAttrCertificateDialog::onverifyButton_clicked);
    fillTreeWidget();
}

QViewAttrCertificateDialog::~QViewAttrCertificateDialog()
{
    delete form;
    // These are the copies made by fillCertificationPath. The path rows still hold their addresses
    // until the base class destroys the widgets, but only a double click follows them.
    qDeleteAll(certificationPath);
}

int QViewAttrCertificateDialog::exec()
{
    // A close() during construction would be undone by exec(), leaving an empty viewer open.
    if (nothingToShow)
        return 0;
    return QBaseDialog::exec();
}

// Prepares the tree and adds the rows in the order in which they are shown. The certificate is
// tested once here, and the add methods then use it without a test of their own, so they may only
// be called after this check. On failure the user gets a message and nothingToShow is set for
// exec.
void QViewAttrCertificateDialog::fillTreeWidget()
{
    LogScope scope(logCategory, "fillTreeWidget", className);
    if (certificate == nullptr || certificate->isEmpty())
    {
        logError(QStringLiteral("The information cannot be displayed because a problem was found"));
        QMessageDialog::showError(tr("The information cannot be displayed because a problem was found."),
                                  parentWidget(), nullptr);
        nothingToShow = true;
        return;
    }
    QTreeWidget* tree = form->generalInformationTreeWidget;
    tree->setColumnCount(3);
    tree->setColumnWidth(0, 300);
    tree->setColumnWidth(1, 350);
    tree->setColumnWidth(2, 0);
    // Column 2 holds the whole text the copies use.
    tree->setColumnHidden(2, true);
    // A long value wraps in its cell rather than being cut.
    tree->setWordWrap(true);
    ColumnFit::install(tree);
    applyRightToLeftLayout(tree);
    // With this policy Qt builds the context menu from the actions added to the tree below, in the
    // order they are added.
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(tr("&Copy"), this);
    auto* copyAll = new QAction(tr("&Copy all"), this);
    connect(copy, &QAction::triggered, this, &QViewAttrCertificateDialog::contextMenuCopy);
    connect(copyAll, &QAction::triggered, this, &QViewAttrCertificateDialog::contextMenuCopyAll);
    tree->addAction(copy);
    tree->addAction(copyAll);

    const QString version = certificate->getVersion();
    // The text is given twice, for the shown column 1 and for the hidden column 2.
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{tr("Version:"), version, version}));
    const QString serial = toHexColonString(certificate->getSerialNumber());
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{tr("Serial Number:"), serial, serial}));
    addHolderGroup();
    QVector<QString> keys, values;
    certificate->getIssuer(keys, values);
    addNameGroup(tr("Issuer Information"), keys, values);
    const QString dateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
    // Both validity times are converted to the viewer's local zone: 23:30 UTC reads 00:30 of the
    // next day where clocks are one hour ahead.
    const QString notBefore = certificate->getNotBefore().toLocalTime().toString(dateFormat);
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{tr("Valid not before:"), notBefore, notBefore}));
    const QString notAfter = certificate->getNotAfter().toLocalTime().toString(dateFormat);
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{tr("Valid not after:"), notAfter, notAfter}));
    addAttributeRows();
    addExtensionRows();
    // It is handed the whole tree, so it comes after the last row has been added.
    styleInformationRows(tree);
    fillCertificationPath();
}

void QViewAttrCertificateDialog::addNameGroup(const QString& title, const QVector<QString>& keys,
                                              const QVector<QString>& values)
{
    // The joining method takes its lists by non-const reference, so it works on copies and the
    // constant arguments stay usable for the detail rows below.
    QVector<QString> names = keys, texts = values;
    const QString text = fillpItemValue(names, texts);
    auto* group = new QTreeWidgetItem(QStringList{title, text, text});
    form->generalInformationTreeWidget->addTopLevelItem(group);
    for (int i = 0; i < pairCount(keys, values); ++i)
        addDetailItem(group, getNameFromValue(keys[i]), values[i]);
}

// A holder is given either by name or by the issuer and serial number of its own certificate. If
// getHolderBaseCertificate returns false, the name is shown like the issuer's. Otherwise the
// certificates listed by the manager are searched for the one meant, so that its subject can be
// shown too; without a match, or without a manager, the serial and the issuer stand alone.
void QViewAttrCertificateDialog::addHolderGroup()
{
    QVector<QString> keys, values;
    QString serial;
    if (!certificate->getHolderBaseCertificate(keys, values, serial))
    {
        certificate->getHolder(keys, values);
        addNameGroup(tr("Holder Information"), keys, values);
        return;
    }
    // Named by its certificate's issuer and serial: said so, or it reads as if the CA held it.
    QVector<QString> issuerNames = keys, issuerTexts = values;
    const QString issuer = fillpItemValue(issuerNames, issuerTexts);
    QString subject;
    if (manager != nullptr)
    {
        // The listed objects are freed at the end of this block, so only the subject's text may be
        // kept from them.
        QVector<QSystemCertificate*> copies;
        manager->enumerateCertificates(&copies);
        // Once a subject text is found, the remaining candidates skip the comparison. A match
        // whose subject gives an empty text lets the search go on.
        for (QSystemCertificate* candidate : qAsConst(copies))
            if (subject.isEmpty() && candidate->certificate != nullptr &&
                certificate->isHolderCertificate(candidate->certificate->getX509()))
            {
                QVector<QString> subjectKeys, subjectValues;
                QOpenSSL::ASNGetStrings(X509_get_subject_name(candidate->certificate->getX509()), subjectKeys,
                                        subjectValues);
                subject = fillpItemValue(subjectKeys, subjectValues);
            }
        qDeleteAll(copies);
    }
    // Passing both texts in one arg call replaces the two marks in a single pass. With chained
    // calls a "%2" inside the first text would be taken for a mark.
    QString text = tr("Holder's certificate: serial %1, issued by %2").arg(serial, issuer);
    if (!subject.isEmpty())
        text += QStringLiteral("; ") + tr("its subject: %1").arg(subject);
    auto* group = new QTreeWidgetItem(QStringList{tr("Holder Information"), text, text});
    form->generalInformationTreeWidget->addTopLevelItem(group);
    if (!subject.isEmpty())
        addDetailItem(group, tr("Holder's subject"), subject);
    addDetailItem(group, tr("Holder's certificate serial"), serial);
    addDetailItem(group, tr("Holder's certificate issuer"), issuer);
}

// Adds a section row with one row below it per attribute, or one per value for roles and unknown
// attributes. Each round fills the working lists, creates attributeItem with its summary text and
// leaves it to fillAttribute to add the children and to attach or delete the row. Attributes of
// other kinds get no row. With no attributes at all, a single row says so.
void QViewAttrCertificateDialog::addAttributeRows()
{
    QTreeWidget* tree = form->generalInformationTreeWidget;
    const int count = certificate->getAttributesCount();
    if (count < 1)
    {
        tree->addTopLevelItem(new QTreeWidgetItem(QStringList{tr("No Attributes present")}));
        return;
    }
    sectionItem = new QTreeWidgetItem(QStringList{tr("Attributes")});
    tree->addTopLevelItem(sectionItem);
    QString summary;
    for (int index = 0; index < count; ++index)
    {
        const int nid = certificate->getAttributeNID(index);
        // The lists are members and still hold the attribute before, so they are emptied before
        // the decoder gets them.
        clearLists();
        switch (nid)
        {
        case authenticationInfo:
        case accessIdentity:
        case chargingIdentity:
        case group:
        {
            certificate->getAttributes(namesA, valuesA, namesB, valuesB, index, nid);
            const char* const labels[] = {QT_TR_NOOP("Authentication"), QT_TR_NOOP("Identity Access"),
                                          QT_TR_NOOP("Charging Identity"), QT_TR_NOOP("Group")};
            const QString label = tr(labels[nid - authenticationInfo]);
            const QString value = fillpItemValueOID(namesA, valuesA, ValueOnly);
            attributeItem = new QTreeWidgetItem(QStringList{label, value});
            if (nid == group)
                setLongValueTip(attributeItem, value);
            fillAttribute(nid);
            break;
        }
        case role:
        {
            const int values = certificate->getAttributeValueCount(index);
            for (int v = 0; v < values; ++v)
            {
                // Each value of a role becomes a row of its own; without this the names of one
                // value could mix with those of the next.
                clearLists();
                certificate->getRole(namesA, valuesA, namesB, valuesB, certificate->getAttribute(index), v);
                // With both lists empty this is only ", ", but fillAttribute then finds no part to
                // add and deletes the row.
                const QString value = fillpItemValueOID(namesA, valuesA) + QStringLiteral(", ") +
                                      fillpItemValueOID(namesB, valuesB);
                attributeItem = new QTreeWidgetItem(QStringList{tr("Role"), value});
                setLongValueTip(attributeItem, value);
                fillAttribute(nid);
            }
            break;
        }
        case unknownAttribute:
        {
            const int values = certificate->getAttributeValueCount(index);
            for (int v = 0; v < values; ++v)
            {
                clearLists();
                certificate->getAttributeValuesText(namesA, valuesA, certificate->getAttribute(index), v);
                // A value without text is skipped before a row is created, so no row is left
                // waiting in attributeItem.
                if (valuesA.isEmpty())
                    continue;
                attributeItem =
                    new QTreeWidgetItem(QStringList{tr("Holder Data"), fillpItemValueOID(namesA, valuesA)});
                fillAttribute(nid);
            }
            break;
        }
        default:
            break;
        }
        // An attribute of a kind the switch does not handle leaves the lists empty and adds
        // nothing to the section's summary.
        if (!namesA.isEmpty() && !valuesA.isEmpty())
            summary += fillpItemValueOID(namesA, valuesA, ValueOnly) + QStringLiteral(", ");
    }
    // Cuts the last ", "; on an empty summary chop changes nothing.
    summary.chop(2);
    sectionItem->setText(1, summary);
    sectionItem->setText(2, summary);
}

void QViewAttrCertificateDialog::clearLists()
{
    namesA.clear();
    valuesA.clear();
    namesB.clear();
    valuesB.clear();
}

// Takes over the row in attributeItem, adds the decoded parts as its children, and then either
// hangs it under sectionItem, which owns it from there, or deletes it. The B lists may be emptied
// on the way; the A lists are kept, because addAttributeRows reads them afterwards for its
// summary.
void QViewAttrCertificateDialog::fillAttribute(int nid)
{
    if (attributeItem == nullptr || sectionItem == nullptr)
        return;
    QTreeWidgetItem* item = attributeItem;
    // The row's fate is settled in this call, so the member is reset at once; a call without a new
    // row returns early.
    attributeItem = nullptr;
    if (nid == role)
    {
        // The parts refer to the member lists and copy nothing. Their labels are only marked here
        // and translated where the child row is made.
        const struct
        {
            const char* label;
            QVector<QString>& names;
            QVector<QString>& values;
        } parts[] = {{QT_TR_NOOP("Role Name"), namesA, valuesA},
                     {QT_TR_NOOP("Role Authority"), namesB, valuesB}};
        for (const auto& part : parts)
        {
            // A role with a name but no authority gets a single child; with neither, the row has
            // no child and is deleted below.
            if (part.names.isEmpty())
                continue;
            const QString value = fillpItemValueOID(part.names, part.values);
            auto* child = new QTreeWidgetItem(QStringList{tr(part.label), value});
            setLongValueTip(child, value);
            item->addChild(child);
        }
        if (item->childCount() > 0)
            sectionItem->addChild(item);
        else
            delete item;
        return;
    }
    if (nid == chargingIdentity || nid == group)
    {
        for (int i = 0; i < pairCount(namesA, valuesA); ++i)
        {
            // For these two kinds the child rows show the OID map's text where it has one; the
            // child rows of the kinds handled below keep the value as it was decoded.
            const QString shown = mappedValue(valuesA[i]);
            addDetailItem(item, getNameFromValue(namesA[i]), shown);
            if (item->text(1).size() > 25)
                item->setToolTip(1, plainToolTip(shown));
        }
        sectionItem->addChild(item);
        return;
    }
    // Nothing was decoded, so the row is dropped and not shown empty.
    if (namesA.isEmpty() && namesB.isEmpty())
    {
        delete item;
        return;
    }
    if (namesB.isEmpty())
    {
        for (int i = 0; i < pairCount(namesA, valuesA); ++i)
            addDetailItem(item, getNameFromValue(namesA[i]), valuesA[i]);
    }
    else
    {
        // Each A name becomes a sub-row, and the B pairs become children of the first. Two A names
        // and one B pair therefore give one sub-row with a text and a child, and a second with its
        // name alone.
        for (const QString& name : qAsConst(namesA))
        {
            auto* sub = new QTreeWidgetItem(QStringList{name, fillpItemValueOID(namesB, valuesB)});
            for (int i = 0; i < pairCount(namesB, valuesB); ++i)
                addDetailItem(sub, getNameFromValue(namesB[i]), valuesB[i]);
            item->addChild(sub);
            // Only the first sub-row carries the B texts.
            namesB.clear();
            valuesB.clear();
        }
    }
    sectionItem->addChild(item);
}

void QViewAttrCertificateDialog::addExtensionRows()
{
    if (certificate->getExtensionsCount() <= 0)
        return;
    auto* section = new QTreeWidgetItem(QStringList{tr("Extensions")});
    form->generalInformationTreeWidget->addTopLevelItem(section);
    QString summary;
    for (int index = 0; index < certificate->getExtensionsCount(); ++index)
    {
        QVector<QString> names, values;
        // Only 0 counts as an extension that was read; with any other answer it is left out of
        // both the rows and the summary.
        if (certificate->getExtension(names, values, index) != 0)
            continue;
        for (int i = 0; i < pairCount(names, values); ++i)
        {
            // Three names known to the map get a translated label, and every other extension keeps
            // the name it came with. For autonomousCert the decoded value is replaced by "Yes", as
            // its presence is all the row reports.
            const QString known = oidName(QStringLiteral("Extensions/") + names[i]);
            QString label = names[i];
            QString value = values[i];
            if (known == QLatin1String("friendlyName"))
                label = QCoreApplication::translate("QObject", "Friendly Name");
            else if (known == QLatin1String("autonomousCert"))
            {
                label = QCoreApplication::translate("QObject", "Autonomous Attribute Certificate");
                value = QCoreApplication::translate("QObject", "Yes");
            }
            else if (known == QLatin1String("contentVersion"))
                label = QCoreApplication::translate("QObject", "Content Version");
            section->addChild(new QTreeWidgetItem(QStringList{label, value, value}));
            summary += label + QLatin1Char('=') + value + QStringLiteral(", ");
        }
    }
    summary.chop(2);
    section->setText(1, summary);
}

// Collects the CA certificates for the record, hides the path's part of the form if there are
// none, and otherwise gives each a row and adds it to the attribute certificate as a CA
// certificate.
void QViewAttrCertificateDialog::fillCertificationPath()
{
    if (record != nullptr && record->certificate != nullptr && manager != nullptr)
    {
        // Copies, taken while the cache is held still: a token pulled later frees nothing
        // the rows or a double click read.
        auto lock = manager->lockCertificateCache();
        // The second search starts from the first certificate found and writes into the same list.
        // The list is used only inside this block, while the lock is held.
        QVector<QSystemCertificate*> cached;
        manager->findCACertificate(record, cached);
        if (!cached.isEmpty())
            manager->findCACertificate(cached.first(), cached);
        for (QSystemCertificate* link : qAsConst(cached))
            certificationPath.append(link->duplicate());
    }
    logDebug(QStringLiteral("It was found %1 CA certificates from '%2'")
                 .arg(certificationPath.size())
                 .arg(QString::fromUtf8(certificate->getHolderLabel())));
    // Without a path the general information is the only part left, so both headings go along with
    // the empty tree.
    if (certificationPath.isEmpty())
    {
        form->generalInformationLabel->hide();
        form->rootCertficatesLabel->hide();
        form->rootCertficatesTreeWidget->hide();
        return;
    }
    logDebug(QStringLiteral("The certificate has a CA Certificate"));
    QTreeWidget* tree = form->rootCertficatesTreeWidget;
    tree->setColumnCount(3);
    tree->setHeaderLabels({tr("Issued to"), tr("Issued by"), tr("Expiration Date")});
    tree->setColumnWidth(0, 180);
    tree->setColumnWidth(1, 180);
    tree->setColumnWidth(2, 150);
    applyRightToLeftLayout(tree);
    // The expiry tells two links apart: kept whole, the names wrap. The general information is a
    // short summary whose validity must stay in sight beside any path: whole, the path scrolls.
    fitPathView(*form, {2}, true);
    for (QSystemCertificate* link : qAsConst(certificationPath))
    {
        QCertificate* linkCertificate = link->certificate;
        auto* item = new QTreeWidgetItem(QStringList{
            linkCertificate->subjectLabel(), linkCertificate->issuerCommonName(),
            linkCertificate->expirationDate().toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))});
        // The row carries the address of the copy for the double click. It stays valid because
        // certificationPath keeps the copy until the dialog is destroyed.
        item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(link)));
        tree->addTopLevelItem(item);
        // Each goes to the front: the chain ends root first, the direct issuer last.
        certificate->addCACertificate(*linkCertificate);
    }
    // As the certificate viewer's path: a cell too narrow for its text shows it in its tip.
    giveCellToolTips(tree);
}

// The constructor hides this button, so the slot has nothing to do.
void QViewAttrCertificateDialog::on_saveButton_clicked() {}

void QViewAttrCertificateDialog::onverifyButton_clicked()
{
    LogScope scope(logCategory, "onverifyButton_clicked", className);
    // The check captures this pointer by value and not the dialog. If it is null, the check
    // returns a fixed error code and calls nothing.
    QACertificate* checked = certificate;
    // Disabled for the length of the call, so a second click cannot start another check while this
    // one runs.
    form->verifyButton->setEnabled(false);
    verifyAndShow([checked](VerificationDetail* detail, const std::atomic<bool>* cancelled)
                  { return checked != nullptr ? checked->validate(detail, cancelled) : quint32(0x80001019); },
                  true, this);
    form->verifyButton->setEnabled(true);
}

void QViewAttrCertificateDialog::on_generalInformationTreeWidget_itemExpanded(QTreeWidgetItem* pItem)
{
    // One open branch: what was open and does not lead to this row closes, rows that
    // lead to it stay open.
    QTreeWidgetItem* last = lastExpandedItem;
    lastExpandedItem = pItem;
    // With Attributes and a role below it open, expanding the issuer row closes the role and then
    // Attributes. Expanding another row below Attributes closes the role and stops, as Attributes
    // leads to the new row.
    for (QTreeWidgetItem* open = last; open != nullptr && open != pItem; open = open->parent())
    {
        if (leadsTo(open, pItem))
            break;
        open->setExpanded(false);
        open->setSelected(false);
    }
    form->generalInformationTreeWidget->clearSelection();
    if (pItem != nullptr)
        pItem->setSelected(true);
}

void QViewAttrCertificateDialog::on_generalInformationTreeWidget_itemCollapsed(QTreeWidgetItem* pItem)
{
    if (pItem == nullptr)
        return;
    // Closing an open child raises the same signal for that child, so the closing goes down the
    // branch level by level, and a row opened again shows its children closed.
    for (int i = 0; i < pItem->childCount(); ++i)
        if (pItem->child(i)->isExpanded())
            pItem->child(i)->setExpanded(false);
}

void QViewAttrCertificateDialog::on_rootCertficatesTreeWidget_itemDoubleClicked(QTreeWidgetItem* pItem, int)
{
    if (pItem == nullptr)
        return;
    // Reads back the address stored by fillCertificationPath; a row without one gives null and
    // opens no viewer.
    auto* link = static_cast<QSystemCertificate*>(pItem->data(0, Qt::UserRole).value<void*>());
    if (link == nullptr)
        return;
    QViewCertificateDialog viewer(manager, link, parentWidget());
    viewer.exec();
}

void QViewAttrCertificateDialog::completeReply(bool isRevoked, QString error)
{
    if (isRevoked)
        QMessageDialog::showError(tr("The certificate is revoked. Quandel error: %1").arg(error), this,
                                  nullptr);
    else
        QMessageDialog::showInformation(tr("The certificate is valid."), this, nullptr);
    delete busyIndicator;
    busyIndicator = nullptr;
}

void QViewAttrCertificateDialog::replyError(QString error)
{
    // Deleting a null indicator does nothing, and the reset keeps a later reply from deleting the
    // same one twice.
    delete busyIndicator;
    busyIndicator = nullptr;
    logDebug(QStringLiteral("Error = ") + error);
    QMessageDialog::showError(error, this, nullptr);
}

void QViewAttrCertificateDialog::networkDestroyed()
{
    replyError(tr("The key or certificate is invalid."));
}

QString QViewAttrCertificateDialog::getNameFromValue(QString nid)
{
    if (nid.contains(QLatin1Char('.')))
        return oidName(QStringLiteral("OIDS/") + nid);
    // A key that is no number counts as 0, the other-name kind.
    const int key = nid.toInt();
    for (const KeyName& row : keyNames)
        if (row.key == key)
            return *row.name == '\0' ? QString() : QCoreApplication::translate("QObject", row.name);
    return QCoreApplication::translate("QObject", "Other");
}

// Joins the pairs into one line: keys 13 and 14 with the values A and B give "Common Name=A,
// Country=B" before translation, or "A, B" with ValueOnly. A pair whose key has no label shows its
// value alone, whatever the format. With mapValues set, each value first goes through the OID map.
// An empty name list gives an empty text, even if there are values.
QString QViewAttrCertificateDialog::joinValues(QVector<QString>& names, QVector<QString>& values,
                                               FORMAT format, bool mapValues)
{
    QString text;
    if (names.isEmpty())
        return text;
    // Only the first name is tested: if it is empty, the whole list is shown without names. Sent
    // to getNameFromValue, an empty key would count as 0 and be labelled Other Name.
    const bool unnamed = names.first().isEmpty();
    for (int i = 0; i < pairCount(names, values); ++i)
    {
        const QString value = mapValues ? mappedValue(values[i]) : values[i];
        const QString name = unnamed ? QString() : getNameFromValue(names[i]);
        if (!name.isEmpty() && format != ValueOnly)
            text += name + QLatin1Char('=') + value + QStringLiteral(", ");
        else
            text += value + QStringLiteral(", ");
    }
    text.chop(2);
    return text;
}

// Joins the values as they were decoded; fillpItemValueOID is the variant that first swaps
// identifiers for the OID map's texts.
QString QViewAttrCertificateDialog::fillpItemValue(QVector<QString>& names, QVector<QString>& values,
                                                   QViewAttrCertificateDialog::FORMAT format)
{
    return joinValues(names, values, format, false);
}

QString QViewAttrCertificateDialog::fillpItemValueOID(QVector<QString>& names, QVector<QString>& values,
                                                      QViewAttrCertificateDialog::FORMAT format)
{
    return joinValues(names, values, format, true);
}

void QViewAttrCertificateDialog::contextMenuCopy()
{
    clipboard = QApplication::clipboard();
    QTreeWidgetItem* item = form->generalInformationTreeWidget->currentItem();
    // Without a current row the clipboard keeps its content and no status message is sent.
    if (item == nullptr)
        return;
    clipboard->setText(rowCopyText(item, 2, 2), QClipboard::Clipboard);
    emit updateMainStatus(tr("The information was copied."));
}

void QViewAttrCertificateDialog::contextMenuCopyAll()
{
    clipboard = QApplication::clipboard();
    clipboard->setText(allInfoToText(), QClipboard::Clipboard);
    emit updateMainStatus(tr("The entire information was copied."));
}

// The text is taken from the tree's rows and not from the certificate, so it contains what
// fillTreeWidget put there, with the translated labels and local times.
QString QViewAttrCertificateDialog::allInfoToText()
{
    return topRowsText(form->generalInformationTreeWidget, 2, 2);
}
