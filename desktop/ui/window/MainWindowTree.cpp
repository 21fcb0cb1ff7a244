// The token tree: one line per usable reader, kept in step with the slot events.
// A token is read by a refresh pass about 100 ms after the last event, never
// inside the event handling itself: reading a token is slow.
#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "MainWindow.h"
#include "MainWindowForm.h"
#include "QZedkaThread.h"
#include "SmartCardService.h"
#include "TokenInformation.h"
#include "TokenNames.h"

#include <QHash>
#include <QTimer>
#include <QTreeWidget>

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

QIcon stateIcon(const char* file)
{
    const QString normal = themeFilePath(QString::fromLatin1(file));
    QIcon icon;
    icon.addFile(normal, QSize(), QIcon::Normal, QIcon::Off);
    icon.addFile(QString(normal).replace(QStringLiteral(".png"), QStringLiteral("_selected.png")), QSize(),
                 QIcon::Selected, QIcon::Off);
    return icon;
}

CK_SLOT_ID itemSlot(const QTreeWidgetItem* item)
{
    return item->data(0, Qt::UserRole).toUInt();
}

quint32 itemState(const QTreeWidgetItem* item)
{
    return item->data(1, Qt::UserRole).toUInt();
}

// The label read from the line's token; the line's text is the reader's name until then.
const int tokenLabelRole = Qt::UserRole + 1;

QString tokenLabel(const QTreeWidgetItem* item)
{
    return item->data(0, tokenLabelRole).toString();
}

// The line's reader and its token's serial, which tell two tokens with one label apart.
const int readerRole = Qt::UserRole + 2;
const int serialRole = Qt::UserRole + 3;
} // namespace

CK_SLOT_ID MainWindow::selectedSlotID() const
{
    return currentTokenItem != nullptr ? itemSlot(currentTokenItem) : 0;
}

quint32 MainWindow::selectedTokenState() const
{
    return currentTokenItem != nullptr ? itemState(currentTokenItem) : TOKEN_ITEM_NO_TOKEN;
}

void MainWindow::setTokenItemState(QTreeWidgetItem* item, CK_SLOT_ID slotID, const CK_SLOT_INFO& info)
{
    const bool present = (info.flags & CKF_TOKEN_PRESENT) != 0;
    item->setText(0, fromFixedUtf8(info.slotDescription, int(sizeof info.slotDescription)));
    item->setData(0, readerRole, item->text(0));
    item->setText(1, present ? tr("reading...") : tr("absent"));
    item->setIcon(0, stateIcon("icons/icon_token_absent.png"));
    item->setData(0, Qt::UserRole, quint32(slotID));
    item->setData(1, Qt::UserRole, present ? 0u : TOKEN_ITEM_NO_TOKEN);
}

void MainWindow::showTokens()
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "The page of tokens will be shown.";
    form->mainStackedWidget->setCurrentIndex(0);
    form->mainAreaLabel->setText(tr("Tokens"));
    const bool hadSelection = currentTokenItem != nullptr;
    const CK_SLOT_ID remembered = selectedSlotID();
    // The items go with clear(): nothing may point at them meanwhile. The labels read stay: a
    // token pulled before the next refresh pass is still named by its label.
    currentTokenItem = nullptr;
    QTreeWidget* tree = form->tokensTreeWidget;
    QHash<CK_SLOT_ID, QString> labels;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        labels.insert(itemSlot(tree->topLevelItem(i)), tokenLabel(tree->topLevelItem(i)));
    tree->clear();

    QVector<CK_SLOT_ID> slotList;
    pkcsManager.getSlotList(false, &slotList);
    QTreeWidgetItem* toSelect = nullptr;
    for (CK_SLOT_ID slotID : qAsConst(slotList))
    {
        CK_SLOT_INFO info{};
        if (pkcsManager.getSlotInfo(slotID, &info) != 0 || (info.flags & CKF_SLOT_UNAVAILABLE))
            continue;
        auto* item = new QTreeWidgetItem();
        setTokenItemState(item, slotID, info);
        // Kept even for a slot already empty: the removal event may still be on its way.
        item->setData(0, tokenLabelRole, labels.value(slotID));
        insertTreeItemById(tree, item);
        if (toSelect == nullptr || (hadSelection && slotID == remembered))
            toSelect = item;
    }
    if (toSelect != nullptr)
        tree->setCurrentItem(toSelect);
    selectTokenItem(toSelect);
    startRefreshTimer();
    // An empty list says why, for as long as it stays empty.
    updateLastingStatus();
}

void MainWindow::selectTokenItem(QTreeWidgetItem* pItem)
{
    bool keep = false;
    if (pItem != nullptr && mainSession != 0)
    {
        CK_SESSION_INFO info{};
        keep = pkcsManager.getSessionInfo(mainSession, &info) == 0 && info.slotID == itemSlot(pItem);
    }
    if (!keep)
    {
        if (mainSession != 0)
            pkcsManager.closeSession(mainSession);
        mainSession = 0;
        heldMainLogin = 0;
        if (pItem != nullptr && itemState(pItem) != TOKEN_ITEM_NO_TOKEN)
        {
            CK_SESSION_HANDLE session = 0;
            if (pkcsManager.openSession(itemSlot(pItem), &session) == 0)
                mainSession = session;
        }
    }
    currentTokenItem = pItem;
    updateMenu();
}

void MainWindow::on_tokensTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    if (current != nullptr)
        selectTokenItem(current);
}

void MainWindow::on_tokensTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int)
{
    const quint32 state = itemState(item);
    if (state == 0 || state == TOKEN_ITEM_NO_TOKEN || !(state & CKF_TOKEN_INITIALIZED))
        return;
    // The objects page's own slot, by name: it lives with the list pages.
    QMetaObject::invokeMethod(this, "onMenu_Token_ListTokenObjects");
}

void MainWindow::startRefreshTimer()
{
    if (refreshTimer != 0)
        killTimer(refreshTimer);
    refreshTimer = startTimer(100, Qt::CoarseTimer);
}

// One run of the slot-event thread ended.
void MainWindow::slotChanged()
{
    LogScope scope(logCategory, "slotChanged", className);
    const quint32 result = slotEventThread->lastResult;
    if (result != 0)
    {
        // The run saw no event: its slot and flags are the previous event's.
        if (result == CKR_CRYPTOKI_NOT_INITIALIZED)
            return;
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN)
                << QStringLiteral("Slot event wait failed (0x%1); waiting again in 1 s.").arg(result, 0, 16);
        QTimer::singleShot(1000, this, &MainWindow::restartSlotEventThread);
        return;
    }
    const CK_SLOT_ID slotID = slotEventThread->slotID;
    const quint64 status = slotEventThread->status;
    emit pkcsManager.slotsChanged(slotID, int(status));

    const CK_SLOT_INFO info = slotEventThread->slotInfos.value(slotID);
    QTreeWidget* tree = form->tokensTreeWidget;
    QTreeWidgetItem* item = findTreeItemById(tree, int(slotID));
    if (item != nullptr && (status & SLOT_EVENT_SLOT_UNAVAILABLE))
    {
        const QString name = tokenLabel(item).isEmpty() ? item->text(0) : tokenLabel(item);
        updateMainStatus((status & SLOT_EVENT_TOKEN_REMOVED)
                             ? tr("Reader with Token '%1' is removed.").arg(name)
                             : tr("Reader '%1' is removed.").arg(name));
        const int index = tree->indexOfTopLevelItem(item);
        tree->takeTopLevelItem(index);
        // The selection moves even when another line was selected.
        const int count = tree->topLevelItemCount();
        QTreeWidgetItem* next = count == 0 ? nullptr : tree->topLevelItem(qMin(index, count - 1));
        if (next != nullptr)
            tree->setCurrentItem(next);
        selectTokenItem(next);
        delete item;
        nameTokensApart();
    }
    else if (item != nullptr)
    {
        const QString name = item->text(0);
        if (status & SLOT_EVENT_TOKEN_CHANGED)
        {
            updateMainStatus(tr("Another application updated the token '%1'.").arg(name));
            item->setText(1, tr("updating..."));
            item->setData(1, Qt::UserRole, 0u);
        }
        else if (status & SLOT_EVENT_TOKEN_INSERTED)
        {
            const QString text =
                tr("A token is inserted to the reader '%1'.")
                    .arg(fromFixedUtf8(info.slotDescription, int(sizeof info.slotDescription)));
            updateMainStatus(text);
            if (logLevel() <= LOG_INFO)
                LogLine(LOG_INFO) << text;
            item->setText(1, tr("reading..."));
            item->setData(1, Qt::UserRole, 0u);
        }
        else if (status & SLOT_EVENT_TOKEN_REMOVED)
        {
            // A token alike another is named as its line named it, reader included.
            const bool namedApart =
                name != item->data(0, readerRole).toString() && name.startsWith(tokenLabel(item));
            updateMainStatus(tokenLabel(item).isEmpty()
                                 ? tr("The token in the reader '%1' is removed.").arg(name)
                                 : tr("Token '%1' is removed.").arg(namedApart ? name : tokenLabel(item)));
            setTokenItemState(item, slotID, info);
            item->setData(0, tokenLabelRole, QVariant());
            // The token left alike may now read by its label alone.
            nameTokensApart();
        }
        if (item == currentTokenItem)
            selectTokenItem(item);
    }
    else if (status & SLOT_EVENT_SLOT_AVAILABLE)
    {
        auto* added = new QTreeWidgetItem();
        setTokenItemState(added, slotID, info);
        insertTreeItemById(tree, added);
        updateMainStatus((status & SLOT_EVENT_TOKEN_INSERTED)
                             ? tr("A token is inserted to the reader '%1'.").arg(added->text(0))
                             : tr("Reader '%1' is inserted.").arg(added->text(0)));
        if (currentTokenItem == nullptr)
        {
            tree->setCurrentItem(added);
            selectTokenItem(added);
        }
    }

    if (status & SLOT_EVENT_TOKEN_REMOVED)
        pkcsManager.cacheCertificates(slotID, int(status));
    else if (status & (SLOT_EVENT_TOKEN_INSERTED | SLOT_EVENT_TOKEN_CHANGED))
    {
        pkcsManager.cacheCertificates(slotID, int(status));
        startRefreshTimer();
    }

    updateLastingStatus();

    const int page = form->mainStackedWidget->currentIndex();
    if (page == 0 || page == 1)
        on_tokensRadioButton_clicked();
    else if (page == 2)
        QMetaObject::invokeMethod(this, "showDigitalIDs"); // the digital-IDs page's own slot

    refreshPending = true;
    restartSlotEventThread();
}

// Reads every token still to be read; a token that cannot be read waits for the next start of the timer.
void MainWindow::refreshTokens()
{
    QTreeWidget* tree = form->tokensTreeWidget;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
    {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        if (itemState(item) != 0)
            continue;
        const CK_SLOT_ID slotID = itemSlot(item);
        CK_SLOT_INFO slotInfo{};
        const quint32 slotResult = pkcsManager.getSlotInfo(slotID, &slotInfo);
        if (slotResult != 0 && logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG)
                << QStringLiteral("Slot information returned an error. Error = %1").arg(slotResult);
        CK_TOKEN_INFO tokenInfo{};
        if (pkcsManager.getTokenInfo(slotID, &tokenInfo) != 0)
            continue;
        pkcsManager.cacheCertificates(slotID, SLOT_EVENT_TOKEN_CHANGED, &tokenInfo);

        quint32 flags = quint32(tokenInfo.flags);
        if (tokenInfo.model[14] == 'C' && tokenInfo.model[15] == '0')
            flags |= TOKEN_ITEM_HIGH_MODEL;
        QString label = fromFixedUtf8(tokenInfo.label, int(sizeof tokenInfo.label));

        TokenInformation information(&pkcsManager, &javaCardManager, slotID, int(flags));
        information.Refresh(slotID);
        const bool soLocked = (flags & CKF_SO_PIN_LOCKED) || information.soPinLocked;
        QString status;
        const char* icon = nullptr;
        if (flags & CKF_USER_PIN_LOCKED)
        {
            status = soLocked ? tr("locked") : tr("PIN locked");
            icon = "icons/icon_token_blocked.png";
        }
        else if (soLocked)
        {
            status = tr("PUK locked");
            icon = "icons/icon_token_blocked.png";
        }
        else if ((flags & CKF_TOKEN_INITIALIZED) && !(flags & CKF_USER_PIN_INITIALIZED))
        {
            // An initialisation cut short before the user PIN: no one can log in yet.
            status = tr("PIN not set");
            icon = "icons/icon_token_uninitialized.png";
        }
        else if (flags & CKF_TOKEN_INITIALIZED)
        {
            status = tr("operational");
            icon = "icons/icon_token_operational.png";
        }
        else
        {
            status = tr("uninitialized");
            icon = "icons/icon_token_uninitialized.png";
        }
        if (label == QLatin1String("Blank Token"))
            label = tr("Blank Token");

        item->setText(0, label);
        // Kept apart from the text, which turns back into the reader's name when the token goes.
        item->setData(0, tokenLabelRole, label);
        item->setData(0, serialRole,
                      fromFixedUtf8(tokenInfo.serialNumber, int(sizeof tokenInfo.serialNumber)));
        item->setText(1, status);
        // The first thing support asks: which tokens this zedka sees.
        if (logLevel() <= LOG_INFO)
            LogLine(LOG_INFO)
                << QStringLiteral("Token listed: %1 (%2), slot %3").arg(label, status).arg(slotID);
        item->setIcon(0, stateIcon(icon));
        item->setData(1, Qt::UserRole, flags);
        if (item == currentTokenItem)
            selectTokenItem(item);
        information.Clear();
    }
    nameTokensApart();
    checkExpiration(false);
    refreshPending = false;
    emit tokensRefreshed();
}

// Lines whose tokens have the same label name their reader too (or the serial where the readers read
// the same): nothing else on the line would tell them apart.
void MainWindow::nameTokensApart()
{
    QTreeWidget* tree = form->tokensTreeWidget;
    QVector<QTreeWidgetItem*> items;
    QVector<TokenIdentity> tokens;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
    {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        // A line still being read counts (it will show its label) but keeps its reader's name.
        if (itemState(item) == TOKEN_ITEM_NO_TOKEN || tokenLabel(item).isEmpty())
            continue;
        items << item;
        tokens << TokenIdentity{tokenLabel(item), item->data(0, readerRole).toString()};
    }
    const QStringList names =
        tokenNamesApart(tokens, [&items](int i) { return items[i]->data(0, serialRole).toString(); });
    for (int i = 0; i < items.size(); ++i)
        if (items[i]->text(0) != names[i] && items[i]->text(0) != tokens[i].reader)
            items[i]->setText(0, names[i]);
}
