// The side menu: one table of every page's items (id, text, key, shortcut, slot and
// enabling rule) drives the page slots, updateMenu and the click dispatch.
#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "MainWindow.h"
#include "MainWindowForm.h"
#include "QOSManager.h"
#include "QSystemCertificate.h"
#include "TokenInformation.h"

#include <QShortcut>
#include <QTreeWidgetItemIterator>

namespace
{
// Builds the side menu for the chosen page and keeps its items and shortcuts in step with the
// selected token, object and digital ID. A page button or a list action calls showMenuPage, which
// switches the view, creates the page's shortcuts and items from the table and ends with
// updateMenu. That gathers the current selection into one MenuState and runs each listed row's
// rule on it. A click is matched to its row by id and page, while a shortcut is connected straight
// to the row's slot. The shortcuts live in menuShortcuts, keyed by row id, so updateMenu must run
// after they are created.
const int logCategory = 9;
const char* const className = "MainWindow";

// The values are used as array indexes: pageKeys in sideMenuEntries and setups in showMenuPage
// must list their entries in this same order.
enum MenuPage
{
    TokensPage,
    DigitalIDsPage,
    PreferencesPage,
    TasksPage,
    HelpPage,
    ObjectsPage,
    AttributeCertificatesPage
};

// Every bit is set, so a plain bit test on it succeeds: init(), pinSet() and slock() are all true
// when there is no token. A rule that must fail without a token therefore needs known(), or S() or
// ok(), which include it.
const quint32 noToken = 0xFFFFFFFF;
const quint32 initializedFlag = 0x400;  // CKF_TOKEN_INITIALIZED
const quint32 userPinSetFlag = 0x8;     // CKF_USER_PIN_INITIALIZED
const quint32 userLockedFlag = 0x40000; // CKF_USER_PIN_LOCKED
const quint32 soLockedFlag = 0x400000;  // CKF_SO_PIN_LOCKED
const quint32 highFlag = 0x80000000;    // the token tree's mark for the "C0" models

// What the enabling rules look at, read once per updateMenu.
struct MenuState
{
    quint32 flags = noToken;
    CK_SLOT_ID slotID = 0;
    // Points at a local of updateMenu, so it is valid only while that call runs the rules.
    TokenInformation* info = nullptr;
    bool objectSelected = false; // CKO_DATA is class 0, so the class alone cannot say it
    quint32 objectClass = 0;
    // Borrowed from the current digital-ID line; null when no line is current.
    QSystemCertificate* digitalID = nullptr;
    // Counts the tokens in the whole tree that are neither locked nor write-protected, not just
    // the current one.
    int usableTokens = 0;
    bool privateShown = false;

    bool known() const { return flags != noToken; }
    // Stricter than known(): a token whose flags are 0 is known, but fails here.
    bool S() const { return known() && flags != 0; }
    bool init() const { return (flags & initializedFlag) != 0; }
    bool pinSet() const { return (flags & userPinSetFlag) != 0; }
    bool slock() const { return (flags & soLockedFlag) != 0; }
    bool high() const { return (flags & highFlag) != 0; }
    // Masks two bits and expects only the initialized one. Flags 0x408 give 0x400 and pass;
    // 0x40408 give 0x40400 and fail, because the user PIN is locked.
    bool ok() const { return known() && (flags & (userLockedFlag | initializedFlag)) == initializedFlag; }
    bool certificateObject() const { return objectClass == CKO_CERTIFICATE && known() && init(); }
    // A write-protected token (CKF_WRITE_PROTECTED) is offered no road that writes it; its PINs still
    // change.
    bool writable() const { return (flags & CKF_WRITE_PROTECTED) == 0; }
    // ok() for a road that writes the token.
    bool okToWrite() const { return ok() && writable(); }
};

using Rule = bool (*)(const MenuState&);

// The applet's recycle counter (used, limit) must leave room, and the PINs must be
// in the state a recycling expects.
bool recycleRule(const MenuState& m)
{
    TokenInformation* info = m.info;
    // These tests come first because they need no call to the token; GetAppletInfo below is
    // reached only for a writable token whose information has been filled in.
    if (!m.S() || !m.writable() || info == nullptr || !info->filled)
        return false;
    unsigned char counter[2] = {0, 0};
    quint32 length = sizeof counter;
    if (info->GetAppletInfo(m.slotID, 1, counter, &length) != 0)
        return false;
    // Recycling is offered only once the user PIN is locked.
    if (!info->userPinLocked)
        return false;
    // An initialized authentication key must be locked as well; a missing key record counts as not
    // locked.
    if (info->authKeyInitialized && (info->authKey == nullptr || !info->authKey->locked))
        return false;
    // For a token that is not initialized the answer is yes here, without looking at the counter
    // values or the SO PIN.
    if (!info->initialized)
        return true;
    if (!info->soPinLocked && info->noUtilityLabel)
        return false;
    // The counter matters only when modelNotC0 is set. With a limit of 10, a used count of 8
    // passes (8 < 9) and 9 does not; a limit of 0 gives -1, so nothing passes.
    return !info->modelNotC0 || int(counter[0]) < int(counter[1]) - 1;
}

// The order of the rows is the order of the items on the page, which is why id 7 can stand after
// id 9. An id must be unique among rows with different rules or slots, because rowOfId takes the
// first match.
struct MenuRow
{
    MenuPage page;
    int id;
    const char* text;
    const char* key; // null: always added
    const char* shortcut;
    void (MainWindow::*slot)();
    const char* slotName;
    Rule rule; // null: the item keeps its flags
};

// Fills two neighbouring fields, slot and slotName, from one name, so the text handed out by
// sideMenuEntries always matches the method called.
#define MENU_SLOT(name) &MainWindow::name, #name

// clang-format off
const MenuRow menuRows[] = {
    {TokensPage, 0, QT_TRANSLATE_NOOP("MainWindow", "List Token Objects"), "Actions/ListTokenObjectsAction", "Ctrl+L",
     MENU_SLOT(onMenu_Token_ListTokenObjects), [](const MenuState& m) { return m.S() && m.init(); }},
    {TokensPage, 1, QT_TRANSLATE_NOOP("MainWindow", "List Attribute Certificates"), "Actions/ListTokenAttrCertsAction", "Ctrl+K",
     MENU_SLOT(onMenu_Token_ListTokenAttrCerts), [](const MenuState& m) { return m.S() && m.init(); }},
    {TokensPage, 2, QT_TRANSLATE_NOOP("MainWindow", "Initialize Token"), "Actions/InitializeTokenAction", "Ctrl+I",
     MENU_SLOT(onMenu_Token_InitializeToken),
     [](const MenuState& m) {
         // Initialize and Wipe never apply together: Wipe needs an initialized token without the
         // high mark. Flags 0x400 (no user PIN yet) allow Initialize, 0x408 do not, and 0x80000408
         // do again through high().
         return m.S() && m.writable() && !m.slock() && (!m.init() || !m.pinSet() || m.high());
     }},
    {TokensPage, 3, QT_TRANSLATE_NOOP("MainWindow", "Wipe Token"), "Actions/WipeTokenAction", "Ctrl+W",
     MENU_SLOT(onMenu_Token_WipeToken),
     [](const MenuState& m) { return m.S() && m.writable() && m.init() && !m.slock() && !m.high(); }},
    {TokensPage, 4, QT_TRANSLATE_NOOP("MainWindow", "Recycle Token"), "Actions/RecycleTokenAction", "Ctrl+R",
     MENU_SLOT(onMenu_Token_RecycleToken), recycleRule},
    {TokensPage, 5, QT_TRANSLATE_NOOP("MainWindow", "Dump Token Contents"), "Actions/DumpTokenContentsAction", "Ctrl+D",
     MENU_SLOT(onMenu_Token_DumpTokenContents), [](const MenuState& m) { return m.ok(); }},
    {TokensPage, 6, QT_TRANSLATE_NOOP("MainWindow", "Show Token Information"), "Actions/ShowTokenInformationAction", "Ctrl+V",
     MENU_SLOT(onMenu_Token_ShowTokenInformation), [](const MenuState& m) { return m.S(); }},
    {TokensPage, 8, QT_TRANSLATE_NOOP("MainWindow", "Query Unknown Token"), "Actions/QueryUnknownTokenAction", "Ctrl+Q",
     MENU_SLOT(onMenu_Token_QueryUnknownToken), [](const MenuState& m) { return m.known() && (m.flags & 0xE1) == 0; }},
    {TokensPage, 9, QT_TRANSLATE_NOOP("MainWindow", "Change PIN Timeout"), "Actions/ChangePINTimeoutAction", "Ctrl+O",
     MENU_SLOT(onMenu_Token_ChangePINTimeoutAction), [](const MenuState& m) { return m.S() && m.okToWrite(); }},
    {TokensPage, 7, QT_TRANSLATE_NOOP("MainWindow", "Manage PIN/PUK"), "Actions/ManagePINPUKAction", "Ctrl+M",
     MENU_SLOT(onMenu_Token_ManagePINPUK),
     [](const MenuState& m) { return m.known() && m.init() && m.info != nullptr && !m.info->isStateBlocked(); }},
    {DigitalIDsPage, 10, QT_TRANSLATE_NOOP("MainWindow", "Show Digital ID Details"), "Actions/ShowDigitalIDDetailsAction", "Ctrl+V",
     MENU_SLOT(onMenu_DigitalIDs_ShowDigitalIDDetails), [](const MenuState& m) { return m.digitalID != nullptr; }},
    {DigitalIDsPage, 11, QT_TRANSLATE_NOOP("MainWindow", "Transfer Digital ID"), "Actions/TransferDigitalIDAction", "Ctrl+T",
     MENU_SLOT(onMenu_DigitalIDs_TransferDigitalIDtoToken),
     [](const MenuState& m) {
         // Transfer wants a record with slotID 0 and Delete one with a nonzero slotID, so at most
         // one of the two is enabled. The flags tested first belong to the token selected in the
         // token tree.
         return m.known() && m.init() && m.writable() && m.digitalID != nullptr && m.digitalID->slotID == 0 &&
                m.usableTokens > 0;
     }},
    {DigitalIDsPage, 12, QT_TRANSLATE_NOOP("MainWindow", "Delete Digital ID"), "Actions/DeleteDigitalIDAction", "Del",
     MENU_SLOT(onMenu_DigitalIDs_DeleteDigitalID),
     [](const MenuState& m) {
         // The lock and write-protection bits come from the record's own tokenFlags, since the
         // digital ID may sit on another token than the one selected in the token tree.
         return m.digitalID != nullptr && m.digitalID->slotID != 0 &&
                (m.digitalID->tokenFlags & (userLockedFlag | soLockedFlag | CKF_WRITE_PROTECTED)) == 0;
     }},
    {DigitalIDsPage, 13, QT_TRANSLATE_NOOP("MainWindow", "Check Expiration"), "Actions/CheckExpirationAction", "Ctrl+X",
     MENU_SLOT(onMenu_DigitalIDs_CheckExpiration), [](const MenuState& m) { return m.digitalID != nullptr; }},
    {PreferencesPage, 15, QT_TRANSLATE_NOOP("MainWindow", "Configure Firefox"), "Actions/ConfigureFirefoxAction", nullptr,
     MENU_SLOT(onMenu_Preferences_ConfigureFirefox), nullptr},
    {PreferencesPage, 30, QT_TRANSLATE_NOOP("MainWindow", "Configure Proxy"), "Actions/ProxyConfigurationAction", nullptr,
     MENU_SLOT(onMenu_Preferences_ProxyConfiguration), nullptr},
    {HelpPage, 17, QT_TRANSLATE_NOOP("MainWindow", "About"), "Actions/AboutVendorAction", nullptr,
     MENU_SLOT(onMenu_Help_AboutVendor), nullptr},
    {HelpPage, 18, QT_TRANSLATE_NOOP("MainWindow", "About Morvane"), nullptr, nullptr,
     MENU_SLOT(onMenu_Help_AboutMorvane), nullptr},
    {HelpPage, 16, QT_TRANSLATE_NOOP("MainWindow", "Version Info"), "Actions/VersionInfoAction", "Ctrl+V",
     MENU_SLOT(onMenu_Help_VersionInfo), nullptr},
    {ObjectsPage, 19, QT_TRANSLATE_NOOP("MainWindow", "Show Private Objects"), "Actions/ShowPrivateObjectsAction", "Ctrl+P",
     MENU_SLOT(onMenu_Object_ShowPrivateObjects), [](const MenuState& m) { return m.ok() && !m.privateShown; }},
    {ObjectsPage, 20, QT_TRANSLATE_NOOP("MainWindow", "Import Digital ID"), "Actions/ImportDigitalIDAction", "Ctrl+I",
     MENU_SLOT(onMenu_Object_ImportDigitalID), [](const MenuState& m) { return m.okToWrite(); }},
    {ObjectsPage, 21, QT_TRANSLATE_NOOP("MainWindow", "Import Certificate"), "Actions/ImportCertificateAction", "Ctrl+C",
     MENU_SLOT(onMenu_Object_ImportCertificateOrCertificateChain), [](const MenuState& m) { return m.okToWrite(); }},
    {ObjectsPage, 22, QT_TRANSLATE_NOOP("MainWindow", "Delete Object"), "Actions/DeleteObjectAction", "Del",
     MENU_SLOT(onMenu_Object_DeleteObject), [](const MenuState& m) { return m.objectSelected && m.okToWrite(); }},
    {ObjectsPage, 23, QT_TRANSLATE_NOOP("MainWindow", "Edit Label"), "Actions/EditLabelAction", "F2",
     MENU_SLOT(onMenu_Object_EditLabel), [](const MenuState& m) { return m.objectSelected && m.okToWrite(); }},
    {ObjectsPage, 24, QT_TRANSLATE_NOOP("MainWindow", "Show Details"), "Actions/ShowCertificateDetailsAction", "Ctrl+V",
     MENU_SLOT(onMenu_Object_ShowCertificateDetails), [](const MenuState& m) { return m.certificateObject(); }},
    {ObjectsPage, 25, QT_TRANSLATE_NOOP("MainWindow", "Save Object"), "Actions/SaveObjectAction", "Ctrl+S",
     MENU_SLOT(onMenu_Object_SaveObject), [](const MenuState& m) { return m.certificateObject(); }},
    {AttributeCertificatesPage, 27, QT_TRANSLATE_NOOP("MainWindow", "Import Attribute Certificate"), "Actions/ImportAttributesCertificateAction", "Ctrl+I",
     MENU_SLOT(onMenu_ACertificate_ImportAttributesCertificate), [](const MenuState& m) { return m.okToWrite(); }},
    {AttributeCertificatesPage, 25, QT_TRANSLATE_NOOP("MainWindow", "Save Attribute Certificate"), "Actions/SaveObjectAction", "Ctrl+S",
     MENU_SLOT(onMenu_Object_SaveObject), [](const MenuState& m) { return m.certificateObject(); }},
    {AttributeCertificatesPage, 24, QT_TRANSLATE_NOOP("MainWindow", "Show Details"), "Actions/ShowCertificateDetailsAction", "Ctrl+D",
     MENU_SLOT(onMenu_Object_ShowCertificateDetails), [](const MenuState& m) { return m.certificateObject(); }},
};
// clang-format on

// Ids 24 and 25 sit on both object pages with the same rule, so the id alone finds it.
const MenuRow* rowOfId(int id)
{
    for (const MenuRow& row : menuRows)
        if (row.id == id)
            return &row;
    // An id without a row gives null, and updateMenu then leaves that item's flags alone.
    return nullptr;
}

// The page a click belongs to, by the checked button; the two object pages share one.
bool clickedOnPage(const Ui::MainWindow& form, MenuPage page)
{
    if (form.tokensRadioButton->isChecked())
        return page == TokensPage;
    if (form.digitalIDsRadioButton->isChecked())
        return page == DigitalIDsPage;
    if (form.preferencesRadioButton->isChecked())
        return page == PreferencesPage;
    // No row belongs to the tasks page, so no click can match there.
    if (form.tasksRadioButton->isChecked())
        return false;
    if (form.helpRadioButton->isChecked())
        return page == HelpPage;
    if (form.objectRadioButton->isChecked())
        return page == ObjectsPage || page == AttributeCertificatesPage;
    return false;
}
} // namespace

QVector<MainWindow::SideMenuEntry> MainWindow::sideMenuEntries()
{
    static const char* const pageKeys[] = {"tokens", "ids", "prefs", "tasks", "help", "objects", "acerts"};
    QVector<SideMenuEntry> entries;
    // The text goes out untranslated, as it stands in the table; showMenuPage is where tr() is
    // applied to it.
    for (const MenuRow& row : menuRows)
        entries.append({pageKeys[row.page], row.id, row.text, row.slotName});
    return entries;
}

void MainWindow::showMenuPage(int page)
{
    struct PageSetup
    {
        // A pointer to member lets the table be static while the widget is looked up in this
        // window's form at run time.
        QRadioButton* Ui::MainWindow::*button;
        const char* menuLabel;
        bool resetsShortcuts;
        QTreeWidget* Ui::MainWindow::*focus;
    };
    static const PageSetup setups[] = {
        {&Ui::MainWindow::tokensRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Token"), true,
         &Ui::MainWindow::tokensTreeWidget},
        {&Ui::MainWindow::digitalIDsRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Digital IDs"), true,
         &Ui::MainWindow::digitalIDsTreeWidget},
        {&Ui::MainWindow::preferencesRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Preferences"), false,
         nullptr},
        {&Ui::MainWindow::tasksRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Tasks"), false, nullptr},
        {&Ui::MainWindow::helpRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Help"), true, nullptr},
        {&Ui::MainWindow::objectRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Token Objects"), true,
         &Ui::MainWindow::objectsTreeWidget},
        {&Ui::MainWindow::objectRadioButton, QT_TRANSLATE_NOOP("MainWindow", "Token Attribute Certificates"),
         true, &Ui::MainWindow::objectsTreeWidget},
    };
    // The page is used as an index unchecked, so callers must pass a MenuPage value. Checking the
    // button from code emits toggled but not clicked, so the on_..._clicked handlers do not call
    // back into this method.
    const PageSetup& setup = setups[page];
    (form->*(setup.button))->setChecked(true);
    form->currentMenuLabel->setText(tr(setup.menuLabel));
    switch (page)
    {
    case TokensPage:
        form->mainAreaLabel->setText(tr("Tokens"));
        form->mainStackedWidget->setCurrentIndex(0);
        break;
    case DigitalIDsPage:
        showDigitalIDs();
        break;
    case PreferencesPage:
        form->mainAreaLabel->setText(tr("Preferences"));
        form->mainStackedWidget->setCurrentIndex(5);
        break;
    case TasksPage:
        showTokens();
        break;
    case ObjectsPage:
        showObjects();
        break;
    case AttributeCertificatesPage:
        showAttributeCertificatesObjects();
        break;
    // The help page ends up here: only its menu changes, and the main area keeps what it was
    // showing.
    default:
        break;
    }
    form->menuListWidget->clear();
    // Preferences and Tasks skip this. Whatever shortcuts the page before them left in
    // menuShortcuts are still switched off, because updateMenu disables the whole map and enables
    // only ids that are in the menu.
    if (setup.resetsShortcuts)
        resetShortcuts();
    // A row's shortcut exists even when its item is configured away; it then stays disabled.
    for (const MenuRow& row : menuRows)
    {
        if (row.page != page || row.shortcut == nullptr)
            continue;
        auto* shortcut = new QShortcut(keySequenceFromText(QString::fromLatin1(row.shortcut)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, row.slot);
        // insert() replaces the stored pointer without deleting the old object, which would live
        // on as a child of the window and still answer to its key. Deleting null is harmless when
        // the id is new.
        delete menuShortcuts.value(row.id, nullptr);
        menuShortcuts.insert(row.id, shortcut);
    }
    for (const MenuRow& row : menuRows)
        if (row.page == page)
            addMenuItem(tr(row.text), row.id, row.key != nullptr ? QString::fromLatin1(row.key) : QString());
    // Has to follow both loops: it walks the items just added and enables the shortcuts just
    // stored.
    updateMenu();
    if (setup.focus != nullptr)
        (form->*(setup.focus))->setFocus(Qt::OtherFocusReason);
}

void MainWindow::updateMenu()
{
    LogScope scope(logCategory, "updateMenu", className);
    // Starts from everything off, so that keys used on several pages do not clash. Ctrl+V, for
    // instance, stands on rows 6, 10, 16 and 24, and Qt runs neither slot when two enabled
    // shortcuts share a key in one window.
    for (QShortcut* shortcut : qAsConst(menuShortcuts))
        shortcut->setEnabled(false);

    MenuState state;
    for (QTreeWidgetItemIterator it(form->tokensTreeWidget); *it != nullptr; ++it)
    {
        const QVariant value = (*it)->data(1, Qt::UserRole);
        // The validity test matters: an invalid QVariant converts to 0, and a tree line without
        // flags would then be counted as a usable token.
        const quint32 flags = value.isValid() ? value.toUInt() : noToken;
        if (flags != noToken && (flags & (userLockedFlag | soLockedFlag | CKF_WRITE_PROTECTED)) == 0)
            ++state.usableTokens;
    }
    // Without a current token the flags stay noToken and the slot stays 0, so known() is false for
    // every rule.
    if (currentTokenItem != nullptr)
    {
        const QVariant value = currentTokenItem->data(1, Qt::UserRole);
        state.flags = value.isValid() ? value.toUInt() : noToken;
        state.slotID = currentTokenItem->data(0, Qt::UserRole).toUInt();
    }
    // Built and refreshed even when no token is selected, so state.info is never null here;
    // recycleRule relies on its filled member instead.
    TokenInformation info(&pkcsManager, &javaCardManager, state.slotID, int(state.flags));
    info.Refresh(state.slotID);
    state.info = &info;
    if (currentObjectItem != nullptr)
    {
        state.objectSelected = true;
        state.objectClass = currentObjectItem->data(1, Qt::UserRole).toUInt();
    }
    // The item stores the record as a void pointer, so the cast is right only while the lines are
    // filled with QSystemCertificate pointers. The record is read, not owned.
    if (currentDigitalIDItem != nullptr)
        state.digitalID =
            static_cast<QSystemCertificate*>(currentDigitalIDItem->data(0, Qt::UserRole).value<void*>());
    state.privateShown = privateObjectsShown;

    QKelmoMenuWidget* menu = form->menuListWidget;
    for (int i = 0; i < menu->count(); ++i)
    {
        QListWidgetItem* item = menu->item(i);
        item->setIcon(QKelmoMenuWidget::emptyBullet());
        const int id = item->data(Qt::UserRole).toInt();
        const MenuRow* row = rowOfId(id);
        // Only rules of items in the menu run, so recycleRule and its GetAppletInfo call cost
        // nothing on the other pages. An item without a rule keeps the flags it already has.
        if (row != nullptr && row->rule != nullptr)
            item->setFlags(row->rule(state) ? Qt::ItemIsEnabled : Qt::NoItemFlags);
        QShortcut* shortcut = menuShortcuts.value(id, nullptr);
        // The shortcut follows the item's final flags, whether a rule set them or not. One whose
        // item was never added is not reached by this loop and stays off.
        if (shortcut != nullptr && (item->flags() & Qt::ItemIsEnabled))
            shortcut->setEnabled(true);
    }
    resizeMenu();
    // Comes after the loop because the rules read this object through state.info.
    info.Clear();
}

void MainWindow::on_menuListWidget_clicked(QModelIndex index)
{
    // An index without a model points at no item, and a disabled item must not run its slot.
    if (index.model() == nullptr || !(index.flags() & Qt::ItemIsEnabled))
        return;
    // The id is copied out first, because a slot such as onMenu_Token_ListTokenObjects clears and
    // refills the menu and the index no longer fits.
    const int id = index.data(Qt::UserRole).toInt();
    for (const MenuRow& row : menuRows)
        if (row.id == id && clickedOnPage(*form, row.page))
        {
            (this->*(row.slot))();
            // Leaving after the first match is essential: on either object page both rows with id
            // 25 match, and without the return one click would run the save twice.
            return;
        }
}

void MainWindow::on_tokensRadioButton_clicked()
{
    showMenuPage(TokensPage);
}

void MainWindow::on_digitalIDsRadioButton_clicked()
{
    showMenuPage(DigitalIDsPage);
}

void MainWindow::on_preferencesRadioButton_clicked()
{
    showMenuPage(PreferencesPage);
}

void MainWindow::on_tasksRadioButton_clicked()
{
    showMenuPage(TasksPage);
}

void MainWindow::updateHelpMenu()
{
    // Shows the help page without opening an about box, unlike a click on the Help button.
    showMenuPage(HelpPage);
}

void MainWindow::on_helpRadioButton_clicked()
{
    updateHelpMenu();
    // The setting that is also row 17's key picks which about action runs. Any value other than
    // "on", including a missing one, leads to the second.
    if (readSetting(QStringLiteral("Actions/AboutVendorAction")) == QLatin1String("on"))
        onMenu_Help_AboutVendor();
    else
        onMenu_Help_AboutMorvane();
}

void MainWindow::onMenu_Token_ListTokenObjects()
{
    // Reaches the objects page from a token menu item; showMenuPage checks the object button
    // itself, so later clicks are matched against the object pages.
    showMenuPage(ObjectsPage);
}

void MainWindow::onMenu_Token_ListTokenAttrCerts()
{
    showMenuPage(AttributeCertificatesPage);
}
