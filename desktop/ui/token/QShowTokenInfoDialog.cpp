/*
 * Builds a dialog that shows a token's details as name and value rows, gathered from the PKCS#11
 * manager, the Java Card manager and the user PIN object. The constructor lays out the widgets,
 * connects the slot event and then runs the refresh, which reads the reader name first because the
 * Java Card calls find the card by that name. Results of the PIN and applet reads pass through
 * member fields, so those reads come before the rows that use them. Copying and saving work from
 * the finished table and do not ask the token again. An event on the shown slot closes the dialog.
 */
#include "QShowTokenInfoDialog.h"

#include "ColumnFit.h"
#include "Configuration.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QJavaCardManager.h"
#include "QMessageDialog.h"
#include "QOSManager.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"
#include "TokenInformation.h"
#include "UserPinObject.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QVariant>
#include <QVector>

#include <climits>

namespace
{
const int logCategory = 10;
const char* const className = "QShowTokenInfoDialog";
// Compared with the label as the token reports it, so this text stays untranslated; the table
// shows a translated form of it instead.
const char* const blankLabel = "Blank Token";
// Lengths in characters past which a cell gets a tool tip: a name of 35 characters has none, one
// of 36 does.
const int nameToolTipLength = 35;
const int valueToolTipLength = 45;
// The card information text is read into at least this much.
const quint32 cardInfoRoom = 256;
// A Java Card library that reports more than this for a text is not believed.
const quint32 cardInfoLimit = 65536;

// Lower-case hexadecimal without a prefix, so 48 gives "30"; a caller that wants "0x" writes it in
// its own message.
QString hexCode(quint64 code)
{
    return QString::number(code, 16);
}

// Writes the text when the configured level is at or below the given one. The UTF-8 copy is a
// temporary that lives until the end of the statement, long enough for the stream to read it.
void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text.toUtf8().constData();
}

// "Total >= %1K bytes / %2 free bytes / %3 used bytes"; the "+ 1" turns an unavailable total
// into 0, an unavailable free figure shows as 0, and a used figure that cannot be told as 0.
QString memoryText(quint64 total, quint64 free)
{
    // The used figure is a plain subtraction of unsigned numbers, so it is made only when both are
    // known and the total is not below the free figure; otherwise it would wrap to a huge value. A
    // total of 81920 with 20000 free reads as 80K, 20000 free and 61920 used.
    const quint64 unavailable = quint64(CK_UNAVAILABLE_INFORMATION);
    const bool told = total != unavailable && free != unavailable && total >= free;
    return QCoreApplication::translate("QShowTokenInfoDialog",
                                       "Total >= %1K bytes / %2 free bytes / %3 used bytes")
        .arg((total + 1) / 1024)
        .arg(free == unavailable ? 0 : free)
        .arg(told ? total - free : 0);
}

// The model's name when the token's raw model characters match it under its mask. Positions
// the mask selects past the model's text or past the 16 characters never match.
bool modelMatches(const SmartCardModel& model, const CK_TOKEN_INFO& tokenInfo)
{
    // Mask and registered model are both spelled out as hex digits, and each digit position stands
    // for one character of the token's model field. Mask bytes FF F0 become "fff0", so positions 0
    // to 2 count; registered bytes 41 42 become "4142", and the token matches when its model
    // starts with "414".
    const QString mask = QString::fromLatin1(model.mask.toHex());
    const QString registered = QString::fromLatin1(model.model.toHex());
    const int fieldLength = int(sizeof tokenInfo.model);
    QString a;
    QString b;
    for (int i = 0; i < mask.size(); ++i)
    {
        if (mask.at(i) == QLatin1Char('0'))
            continue;
        // Checked before either array is indexed: a mask may be longer than the registered text or
        // the token's fixed field, and reading on would leave their bounds.
        if (i >= registered.size() || i >= fieldLength)
            return false;
        a.append(registered.at(i));
        b.append(QLatin1Char(char(tokenInfo.model[i])));
    }
    // The token's characters end at the first NUL, while the registered digits keep their full
    // length. A token text that stops early therefore comes out shorter and does not match.
    const int nul = b.indexOf(QChar(0));
    if (nul >= 0)
        b.truncate(nul);
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Several flags can be set at once, so the order of the tests decides which text wins. A token
// with both the locked and the count-low flag reads as locked, and without an initialized user PIN
// the other flags are not looked at.
QString pinStatusText(CK_FLAGS flags)
{
    if (!(flags & CKF_USER_PIN_INITIALIZED))
        return QShowTokenInfoDialog::tr("Un-Initialized");
    if (flags & CKF_USER_PIN_LOCKED)
        return QShowTokenInfoDialog::tr("PIN LOCKED");
    if (flags & CKF_USER_PIN_FINAL_TRY)
        return QShowTokenInfoDialog::tr("One final attempt left to enter the PIN correctly");
    if (flags & CKF_USER_PIN_COUNT_LOW)
        return QShowTokenInfoDialog::tr("PIN has been entered incorrectly at least once");
    if (flags & (CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_TO_BE_CHANGED))
        return QShowTokenInfoDialog::tr("PIN is still set to transport value and must be changed");
    return QShowTokenInfoDialog::tr("PIN OK");
}

// Unlike the PIN text, which comes from the token flags, this one reads fields of the
// TokenInformation object, so the caller refreshes that object first. The first test that applies
// decides the text.
QString pukStatusText(const TokenInformation& info)
{
    if (!info.noUtilityLabel)
        return QShowTokenInfoDialog::tr("Un-Initialized");
    if (info.soPinFinalTry)
        return QShowTokenInfoDialog::tr("One final attempt left to enter the PUK correctly");
    if (info.soPinLocked)
        return QShowTokenInfoDialog::tr("PUK LOCKED");
    if (info.soPinCountLow)
        return QShowTokenInfoDialog::tr("PUK has been entered incorrectly at least once");
    return QShowTokenInfoDialog::tr("PUK OK");
}

// Tables before version 8 have no applet information entry (one ERROR line).
bool appletInfoTooOld(QJavaCardManager* javaCard)
{
    // Both applet queries ask this before they call the library. A true result makes them return
    // an error code, and the refresh then leaves out the row concerned.
    const quint32 version = javaCard->get_VersionJavaCard();
    if (version >= QJavaCardWrapper::kAppletInfoVersion)
        return false;
    logAt(LOG_ERROR, QStringLiteral("The version of javacard is minor than 8. Version is %1").arg(version));
    return true;
}

// Negative for numbers the row cannot hold (the time-out's "none" has all bits set).
int smallNumber(const QVariant& value)
{
    // Converted through 64 bits so that a large unsigned value is caught before it is narrowed to
    // int. For example 4294967295 gives -1, which the rows treat as unknown, while 300 stays 300.
    const qulonglong number = value.toULongLong();
    return number > qulonglong(INT_MAX) ? -1 : int(number);
}
} // namespace

namespace Ui
{
// Holds plain pointers to the widgets. The widgets belong to the dialog through Qt's parent chain,
// so deleting this struct does not delete them.
struct QShowTokenInfoDialog
{
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout;
    QFrame* dialogUpperFrame;
    QGridLayout* gridLayout;
    QLabel* label_4;
    QTreeWidget* informationTreeWidget;
    QFrame* dialogLowerFrame;
    QGridLayout* gridLayout_3;
    QHBoxLayout* horizontalLayout;
    QPushButton* saveButton;
    QPushButton* cancelButton;

    // Has to run before anything uses the pointers, since none of them is set until then. The
    // object names given here matter beyond styling, because the last step finds slots by them.
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QShowTokenInfoDialog"));
        dialog->resize(800, 600);
        dialog->setAcceptDrops(true);
        gridLayout_2 = new QGridLayout(dialog);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        gridLayout_2->setContentsMargins(30, 30, 30, 30);
        // Created without a parent; it joins the dialog when it is added to the outer grid at the
        // end of the layout code.
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(0);
        dialogUpperFrame = new QFrame(dialog);
        dialogUpperFrame->setObjectName(QStringLiteral("dialogUpperFrame"));
        dialogUpperFrame->setMinimumHeight(425);
        dialogUpperFrame->setAcceptDrops(true);
        dialogUpperFrame->setFrameShape(QFrame::StyledPanel);
        dialogUpperFrame->setFrameShadow(QFrame::Raised);
        gridLayout = new QGridLayout(dialogUpperFrame);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        gridLayout->setContentsMargins(30, 20, 30, 20);
        label_4 = new QLabel(dialogUpperFrame);
        label_4->setObjectName(QStringLiteral("label_4"));
        label_4->setMinimumHeight(20);
        QFont bold;
        bold.setBold(true);
        label_4->setFont(bold);
        label_4->setStyleSheet(QStringLiteral("font-size:23px;font-weight:bold;"));
        gridLayout->addWidget(label_4, 0, 0, 1, 1);
        // The layout takes ownership of the spacer, so no pointer to it is kept.
        gridLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed), 1, 0, 1, 1);
        informationTreeWidget = new QTreeWidget(dialogUpperFrame);
        informationTreeWidget->setObjectName(QStringLiteral("informationTreeWidget"));
        informationTreeWidget->setFocusPolicy(Qt::WheelFocus);
        informationTreeWidget->setAcceptDrops(false);
        informationTreeWidget->setAutoFillBackground(false);
        informationTreeWidget->setStyleSheet(QString());
        informationTreeWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
        informationTreeWidget->setDragDropMode(QAbstractItemView::NoDragDrop);
        informationTreeWidget->setDragEnabled(false);
        informationTreeWidget->setProperty("showDropIndicator", QVariant(false));
        informationTreeWidget->setIndentation(0);
        informationTreeWidget->setColumnCount(3);
        informationTreeWidget->headerItem()->setFont(0, bold);
        informationTreeWidget->header()->setVisible(false);
        gridLayout->addWidget(informationTreeWidget, 2, 0, 1, 1);
        verticalLayout->addWidget(dialogUpperFrame);
        dialogLowerFrame = new QFrame(dialog);
        dialogLowerFrame->setObjectName(QStringLiteral("dialogLowerFrame"));
        dialogLowerFrame->setFrameShape(QFrame::StyledPanel);
        dialogLowerFrame->setFrameShadow(QFrame::Raised);
        gridLayout_3 = new QGridLayout(dialogLowerFrame);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setContentsMargins(5, 0, 0, 0);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        saveButton = new QPushButton(dialogLowerFrame);
        saveButton->setObjectName(QStringLiteral("saveButton"));
        saveButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(saveButton);
        cancelButton = new QPushButton(dialogLowerFrame);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        cancelButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(cancelButton);
        gridLayout_3->addLayout(horizontalLayout, 0, 0, 1, 1);
        verticalLayout->addWidget(dialogLowerFrame);
        gridLayout_2->addLayout(verticalLayout, 0, 0, 1, 1);

        const char* const context = "QShowTokenInfoDialog";
        dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
        label_4->setText(QCoreApplication::translate(context, "Token Information"));
        // Placeholder titles: the header is hidden, and the constructor cuts the table down to two
        // columns.
        for (int column = 0; column < 3; ++column)
            informationTreeWidget->headerItem()->setText(column,
                                                         QCoreApplication::translate(context, "New Column"));
        saveButton->setText(QCoreApplication::translate(context, "&Save to file"));
        cancelButton->setText(QCoreApplication::translate(context, "&Close"));

        // There is no slot named after the Close button, so it is connected by hand.
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Connects slots named on_<object>_<signal>, which is how on_saveButton_clicked gets its
        // signal. It needs the child widgets and their object names in place, hence its position
        // at the end; renaming the button or the slot alone would break the link without a compile
        // error.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// Both managers are kept as borrowed pointers and not deleted here, so they have to outlive the
// dialog. The table is filled last, when the columns, actions and the slot connection are ready.
QShowTokenInfoDialog::QShowTokenInfoDialog(QPKCSManager* manager, QJavaCardManager* javaCard,
                                           CK_SLOT_ID slotID, QWidget* parent)
    : QBaseDialog(parent), pkcsManager(manager), javaCardManager(javaCard), slotID(slotID),
      form(new Ui::QShowTokenInfoDialog)
{
    LogScope scope(logCategory, "QShowTokenInfoDialog", className);
    form->setupUi(this);
    QTreeWidget* tree = form->informationTreeWidget;
    tree->setColumnCount(2);
    tree->setColumnWidth(0, 250);
    tree->setColumnWidth(1, 350);
    // A long value (the memory figures) wraps in its cell rather than being cut.
    tree->setWordWrap(true);
    ColumnFit::install(tree);
    // With this policy Qt builds the context menu from the actions added to the tree, so a further
    // entry needs only another addAction call and its connection.
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(tr("&Copy"), this);
    auto* copyAll = new QAction(tr("&Copy all"), this);
    connect(copy, &QAction::triggered, this, &QShowTokenInfoDialog::contextMenuCopy);
    connect(copyAll, &QAction::triggered, this, &QShowTokenInfoDialog::contextMenuCopyAll);
    tree->addAction(copy);
    tree->addAction(copyAll);
    applyRightToLeftLayout(tree);
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &QShowTokenInfoDialog::slotsChanged);
    updateData();
}

QShowTokenInfoDialog::~QShowTokenInfoDialog()
{
    // Frees only the struct of pointers; the widgets go afterwards, when the base class destroys
    // the dialog's children.
    delete form;
}

// The tree takes ownership of the item. Rows keep the order of the calls, and that order is also
// the one in copied and saved text.
void QShowTokenInfoDialog::addRow(const QString& name, const QString& value)
{
    form->informationTreeWidget->addTopLevelItem(new QTreeWidgetItem(QStringList{name, value}));
}

// Works in a fixed order: reader name, token info, applet info, then the rows. Queries that fail
// mostly cost their own row or leave a default in it, so the rest of the table still appears.
void QShowTokenInfoDialog::updateData()
{
    LogScope scope(logCategory, "updateData", className);
    QTreeWidget* tree = form->informationTreeWidget;
    tree->clear();
    // Slot 0 leaves the table empty and asks neither library.
    if (slotID == 0)
        return;

    CK_SLOT_INFO slotInfo{};
    // Cleared first so that a failed slot query does not leave an earlier reader's name behind;
    // the Java Card calls then get an empty string, not a null pointer.
    readerName.clear();
    if (pkcsManager->getSlotInfo(slotID, &slotInfo) == 0)
        readerName = fromFixedUtf8(slotInfo.slotDescription, int(sizeof slotInfo.slotDescription)).toLatin1();
    // Zeroed because the return code is not looked at: if the call fails without filling the
    // struct, the flags are 0 and the PIN and memory rows are left out.
    CK_TOKEN_INFO tokenInfo{};
    pkcsManager->getTokenInfo(slotID, &tokenInfo);
    // Needs readerName from above and sets appletVersion, which is read further down.
    getAppletInfo();
    TokenInformation information(pkcsManager, javaCardManager, slotID, int(tokenInfo.flags));
    information.Refresh(slotID);
    const QString pinStatus = pinStatusText(tokenInfo.flags);
    const QString pukStatus = pukStatusText(information);

    const QString label = fromFixedUtf8(tokenInfo.label, int(sizeof tokenInfo.label));
    // Tested on the raw label, before translation. The result also suppresses the recycle count
    // and secure messaging rows, which are left out for a blank token.
    const bool blank = label == QLatin1String(blankLabel);
    const bool initialized = (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0;
    addRow(tr("Token Label"), blank ? tr("Blank Token") : label);
    const QString serial = fromFixedUtf8(tokenInfo.serialNumber, int(sizeof tokenInfo.serialNumber));
    if (!serial.isEmpty())
        addRow(tr("Token Serial Number"), serial);
    addRow(tr("Token Model"), getTokenModel(tokenInfo));
    // The model field is 16 characters wide and not NUL-terminated, so its last two characters are
    // at indexes 14 and 15. They are read from the raw field because the displayed model name may
    // have been replaced.
    const bool seriesC0 = tokenInfo.model[14] == 'C' && tokenInfo.model[15] == '0';
    addRow(tr("Series Completion"), seriesC0 ? tr("No") : tr("Yes"));
    // A token that is not blank gets this row even when no version could be read, with an empty
    // value; a blank one gets it only with a version.
    if (!appletVersion.isEmpty() || !blank)
        addRow(tr("Applet Version"), appletVersion);
    QString recycle;
    // The query stands first in the condition, so the card is asked for a blank token too; only
    // the row is left out.
    if (getRecycleCount(recycle) == 0 && !blank)
        addRow(tr("Recycle Count"), recycle);
    bool secureMessaging = false;
    if (getSecureMessage(secureMessaging) == 0 && !blank)
        addRow(tr("Secure Messaging Enable"), secureMessaging ? tr("Yes") : tr("No"));
    if (initialized)
    {
        addRow(tr("PIN Status"), pinStatus);
        addRow(tr("PIN Length"), tr("Maximum %1 bytes, Minimum %2 bytes")
                                     .arg(quint64(tokenInfo.ulMaxPinLen))
                                     .arg(quint64(tokenInfo.ulMinPinLen)));
        // Fills the PIN fields used by the rows below. If it cannot, they keep their defaults of
        // -1 and false: the timeout then reads "disabled", and the last change and retries rows
        // are missing.
        getPINObject();
        addRow(tr("PIN Timeout"), pinTimeout < 1
                                      ? tr("disabled")
                                      : QString::number(pinTimeout) + QLatin1Char(' ') + tr("seconds"));
        if (pinLastChangeKnown)
        {
            // A change date later than the computer's clock gives a negative count, which is shown
            // as "today" just like 0. A change ten days back gives "10 day(s) ago".
            const qint64 days = pinLastChange.daysTo(QDate::currentDate());
            addRow(tr("Last Pin Change"),
                   days <= 0 ? tr("today") : QString::number(days) + QLatin1Char(' ') + tr("day(s) ago"));
        }
        // A card without a PUK gets no PUK row: "PUK OK" there would send the user looking for one.
        if (!information.hasNoPuk())
            addRow(tr("PUK Status"), pukStatus);
        // -1 means the number of tries was not read, whereas 0 is a real answer and is shown, for
        // example as "0 / 5". A maximum of 0 or less hides the row.
        if (pinTriesLeft != -1 && pinMaxTries > 0)
            addRow(tr("PIN Retries (Left/Maximum)"),
                   QStringLiteral("%1 / %2").arg(pinTriesLeft).arg(pinMaxTries));
        addRow(tr("Public Memory"), memoryText(tokenInfo.ulTotalPublicMemory, tokenInfo.ulFreePublicMemory));
        addRow(tr("Private Memory"),
               memoryText(tokenInfo.ulTotalPrivateMemory, tokenInfo.ulFreePrivateMemory));
    }

    QFont nameFont = QApplication::font();
    nameFont.setPixelSize(15);
    // Copied before the weight is raised, so the values keep the normal weight while the names
    // turn bold.
    const QFont valueFont = nameFont;
    nameFont.setWeight(75);
    const QBrush brush(QColor(readSetting(QStringLiteral("Theme/PRIMARY_FONTCOLOR"))), Qt::SolidPattern);
    // Runs after the last addRow call, because fonts, colours and tool tips are set per item and a
    // row added later would lack them.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
    {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        item->setFont(0, nameFont);
        item->setForeground(0, brush);
        item->setFont(1, valueFont);
        if (item->text(0).size() > nameToolTipLength)
            item->setToolTip(0, plainToolTip(item->text(0)));
        if (item->text(1).size() > valueToolTipLength)
            item->setToolTip(1, plainToolTip(item->text(1)));
    }
}

// Starts from the model text on the token and replaces it with the name of a matching entry in the
// supported card list. The loop does not stop at a match, so with several matches the last one
// wins; if the list cannot be read, the token's own text is returned.
QString QShowTokenInfoDialog::getTokenModel(CK_TOKEN_INFO tokenInfo)
{
    LogScope scope(logCategory, "getTokenModel", className);
    QString name = fromFixedUtf8(tokenInfo.model, int(sizeof tokenInfo.model));
    QList<SmartCardModel> models;
    if (QOSManager::enumerateSupportedSmartCards(models) != 0)
        return name;
    for (const SmartCardModel& model : qAsConst(models))
        if (modelMatches(model, tokenInfo))
            name = model.name;
    return name;
}

// Makes its queries one after another without giving up at the first error: a failure is logged
// and the next query still runs. The version is stored for the table, while the card information
// text goes only to the log.
void QShowTokenInfoDialog::getAppletInfo()
{
    LogScope scope(logCategory, "getAppletInfo", className);
    bool isJavaCard = false;
    bool isInitialized = false;
    quint32 rv = javaCardManager->isAJavaCard(readerName.constData(), &isJavaCard, &isInitialized);
    if (rv != 0)
        logAt(LOG_WARN,
              QStringLiteral("Error in \"JCManager.isAJavaCard\". Error Code = %1").arg(hexCode(rv)));
    QString version;
    rv = javaCardManager->getAppletVersion(readerName.constData(), &version);
    if (rv == 0)
        appletVersion = version;
    else
        logAt(LOG_WARN,
              QStringLiteral("Error in \"JCManager.getAppletInfo\". Error Code = %1").arg(hexCode(rv)));

    // The first call passes no buffer and asks only for the length; the second one reads the text.
    quint32 length = 0;
    rv = javaCardManager->getCardInfo(readerName.constData(), nullptr, &length);
    // Turning the oversized length into an error code skips the read and its allocation and lets
    // the warning at the end report it. Exactly 65536 is still accepted.
    if (rv == 0 && length > cardInfoLimit)
        rv = ZEDKA_APPLET_INFO_NOT_AVAILABLE;
    if (rv == 0)
    {
        // Room for what the library reported, never less than the usual 256 bytes.
        QByteArray text(int(qMax(cardInfoRoom, length)), '\0');
        // Passes the buffer's capacity in and is read back as the length of the text. A reported
        // 40 still gives a 256-byte buffer, and a reported 1000 gives 1000; when logging, the
        // returned length is capped at the buffer size.
        quint32 filled = quint32(text.size());
        rv = javaCardManager->getCardInfo(readerName.constData(), text.data(), &filled);
        if (rv == 0)
            logAt(LOG_WARN, QString::fromLatin1(text.left(int(qMin(filled, quint32(text.size()))))));
    }
    if (rv != 0)
        logAt(LOG_WARN,
              QStringLiteral("Error in \"JCManager.getCardInfo\". Error Code = %1").arg(hexCode(rv)));
}

// The count is meaningful only when 0 is returned; the caller tests that before it adds the row.
CK_ULONG QShowTokenInfoDialog::getRecycleCount(QString& recycle_count)
{
    LogScope scope(logCategory, "getRecycleCount", className);
    if (appletInfoTooOld(javaCardManager))
        return ZEDKA_JAVACARD_VERSION_TOO_OLD;
    return javaCardManager->getRecyleCount(readerName.constData(), &recycle_count);
}

CK_ULONG QShowTokenInfoDialog::getSecureMessage(bool& secureMessaging)
{
    LogScope scope(logCategory, "getSecureMessage", className);
    if (appletInfoTooOld(javaCardManager))
        return ZEDKA_JAVACARD_VERSION_TOO_OLD;
    return javaCardManager->getSecureMessaging(readerName.constData(), &secureMessaging);
}

// Opens a session of its own, looks up the user PIN object and copies its attributes into the
// member fields. A read that fails is logged and the following attributes are still tried.
void QShowTokenInfoDialog::getPINObject()
{
    LogScope scope(logCategory, "getPINObject", className);
    CK_SESSION_HANDLE session = 0;
    if (pkcsManager->openSession(slotID, &session) != 0)
    {
        // The dialog is not shown yet while its rows are built.
        QMessageDialog::showError(tr("Unable to contact token."), parentWidget(), nullptr);
        return;
    }
    CK_OBJECT_HANDLE object = 0;
    const quint32 rv = findUserPinObject(pkcsManager, session, &object);
    // A successful search can still come back without an object, so the handle is tested as well;
    // that case is logged with error 0.
    if (rv == 0 && object != 0)
    {
        auto failed = [](const char* name, quint32 code)
        {
            logAt(LOG_ERROR, QStringLiteral("Error when trying to find the value of the '%1' (0x%2).")
                                 .arg(QLatin1String(name), hexCode(code)));
        };
        QVariant value;
        quint32 code = pkcsManager->getAttributeValue(session, object, CKA_AUTH_TIMEOUT, &value);
        if (code == 0)
            pinTimeout = smallNumber(value);
        else
        {
            pinTimeout = -1;
            failed("CKA_AUTH_TIMEOUT", code);
        }
        code = pkcsManager->getAttributeValue(session, object, CKA_CRED_LAST_CHANGE, &value);
        if (code == 0)
        {
            const QByteArray text = value.toByteArray();
            // The date arrives as text: four digits of year, two of month, two of day. Shorter
            // text is ignored, and parts that are not numbers become 0, which gives an invalid
            // date and so no row.
            if (text.size() >= 8)
            {
                pinLastChange = QDate(text.mid(0, 4).toInt(), text.mid(4, 2).toInt(), text.mid(6, 2).toInt());
                pinLastChangeKnown = pinLastChange.isValid();
            }
        }
        else
            failed("CKA_AUTH_LAST_CHANGE", code);
        code = pkcsManager->getAttributeValue(session, object, CKA_CRED_MAX_TRIES, &value);
        if (code == 0)
            pinMaxTries = smallNumber(value);
        else
            failed("CKA_MAX_TRY", code);
        code = pkcsManager->getAttributeValue(session, object, CKA_TRIES_REMAINING, &value);
        if (code == 0)
            pinTriesLeft = smallNumber(value);
        else
            failed("CKA_TRIES_REMAINING", code);
    }
    else
        logAt(LOG_WARN,
              QStringLiteral("Error retrieving the TriesRemaining on the PIN for the log entry. Error = ") +
                  QString::number(rv));
    // Reached whether or not the object was found, so a session that was opened is closed again;
    // the early return above happens only when none was opened.
    pkcsManager->closeSession(session);
}

// Copies the current row in the form "[PIN Status]: PIN OK". With no current row, as in an empty
// table, the clipboard is left alone.
void QShowTokenInfoDialog::contextMenuCopy()
{
    LogScope scope(logCategory, "contextMenuCopy", className);
    const QTreeWidgetItem* item = form->informationTreeWidget->currentItem();
    if (item == nullptr)
        return;
    QApplication::clipboard()->setText(
        QLatin1Char('[') + item->text(0) + QStringLiteral("]: ") + item->text(1), QClipboard::Clipboard);
    emit updateMainStatus(tr("The information was copied."));
}

void QShowTokenInfoDialog::contextMenuCopyAll()
{
    LogScope scope(logCategory, "contextMenuCopyAll", className);
    QApplication::clipboard()->setText(allInfoToText(), QClipboard::Clipboard);
    emit updateMainStatus(tr("The entire information was copied."));
}

// Shared by "Copy all" and the save, so both give the same lines. The name is put in brackets and
// the value follows it, one CRLF-ended line per row.
QString QShowTokenInfoDialog::allInfoToText()
{
    LogScope scope(logCategory, "allInfoToText", className);
    const QTreeWidget* tree = form->informationTreeWidget;
    QString text;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
    {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        for (int column = 0; column < tree->columnCount(); ++column)
        {
            if (column == 0)
                text += QLatin1Char('[') + item->text(0) + QStringLiteral("]: ");
            else
                text += item->text(column);
        }
        text += QStringLiteral("\r\n");
    }
    return text;
}

void QShowTokenInfoDialog::on_saveButton_clicked()
{
    LogScope scope(logCategory, "on_saveButton_clicked", className);
    const QString name = appendFileExtension(
        FileDialogs::getSaveFileName(this, tr("Save Token Information"),
                                     QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                                     tr("Text File (*.txt)")),
        QStringLiteral(".txt"));
    if (name.isEmpty())
        return;
    QFile file(name);
    // Opened without text mode, because the lines already end in CRLF and a translation on Windows
    // would double the carriage return.
    if (file.open(QIODevice::WriteOnly))
    {
        const QByteArray bytes = QByteArray("\r\n") + allInfoToText().toLatin1();
        // A full disk shows only at the write or the final flush: neither may pass for a save.
        const bool written = file.write(bytes) == bytes.size() && file.flush();
        file.close();
        // Closing can fail as well, so the error state is read after the close. Otherwise control
        // falls through to the message below, which also serves a failed open.
        if (written && file.error() == QFileDevice::NoError)
        {
            emit updateMainStatus(tr("The file was saved successfully"));
            return;
        }
    }
    QMessageDialog::showError(tr("Failed to save. (0x%1)").arg(file.errorString()), this, nullptr);
}

// The kind of event is ignored: whatever happens on the shown slot makes the rows out of date, so
// the dialog closes with result 0. Events on other slots have no effect.
void QShowTokenInfoDialog::slotsChanged(CK_ULONG eventSlotID, int)
{
    LogScope scope(logCategory, "slotsChanged", className);
    if (eventSlotID == slotID)
        done(0);
}
