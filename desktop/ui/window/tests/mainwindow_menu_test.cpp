// The side menu's table: which items each page adds, which are enabled for the
// selected token, object and digital ID, the shortcuts and the click dispatch.
#include "PagesFixture.h"
#include "QSystemCertificate.h"

#include <QLabel>
#include <QRadioButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <memory>

namespace
{
// Puts tokens and objects in a fake module, opens the window on it, selects a line and shows a
// page, then compares the menu's item ids, the enabled ones and the shortcuts with what is
// expected. The page is shown after the selection, because the menu is judged from the line that
// is current. The later tests call the click slot directly or send real keys and look at which
// page of the stack opens. The ids below stand in menu order, 7 last, and pair by position with
// the key list of the first test.
const std::vector<int> tokenIds = {0, 1, 2, 3, 4, 5, 6, 8, 9, 7};

// The shortcut of the window bound to `keys`; null when there is none.
QShortcut* shortcutFor(QWidget* window, const char* keys)
{
    // Children are searched at every depth, and the first shortcut with an equal sequence wins.
    for (QShortcut* shortcut : window->findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(QString::fromLatin1(keys)))
            return shortcut;
    return nullptr;
}

// One token state and the menu it gives. The flags are PKCS#11 bits: 0x40D is token initialised
// (0x400), user PIN set (0x8), login required (0x4) and random generator (0x1). 0x40000 is the
// user PIN locked, 0x400000 the SO PIN locked and 0x2 write protection.
struct TokenRow
{
    const char* name;
    bool line;         // a token line is selected
    quint32 flags;     // its CK_TOKEN_INFO flags in the module
    const char* model; // its model
    // Expected in the window's state as bit 0x80000000 on top of the module's flags: 0x40D becomes
    // 0x8000040D.
    bool high;         // the tree's "C0" mark on the line
    std::set<int> enabled;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TokenRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const TokenRow& row, std::ostream* os)
{
    *os << row.name;
}

class TokenMenuTest : public PagesFixture, public ::testing::WithParamInterface<TokenRow>
{
};

TEST_P(TokenMenuTest, ItemsEnabledByTheSelectedToken)
{
    const TokenRow& row = GetParam();
    if (row.line)
        addToken(0x1, row.flags, "Token", row.model);
    // A counter with no room left: only the rows that need no recycling pass.
    const unsigned char counter[] = {0, 0};
    jc.Reset();
    // The first byte is the uses made, the second the limit, as in the recycle rows below. With 0
    // and 0 item 4 stays off even for both_locked, whose two locked PINs would turn it on if there
    // were room.
    jc.SetAnswer("JC_GetAppletInfo", 1, counter, sizeof counter);
    openRead();
    if (row.line)
    {
        selectSlot(0x1);
        EXPECT_EQ(window->selectedTokenState(), quint32(row.flags) | (row.high ? 0x80000000u : 0));
    }
    window->on_tokensRadioButton_clicked();
    EXPECT_EQ(ids(), tokenIds);
    EXPECT_EQ(enabled(), row.enabled);
    // A shortcut is on exactly when its item is.
    const char* keys[] = {"Ctrl+L", "Ctrl+K", "Ctrl+I", "Ctrl+W", "Ctrl+R",
                          "Ctrl+D", "Ctrl+V", "Ctrl+Q", "Ctrl+O", "Ctrl+M"};
    // Keys and ids run in parallel: keys[3], Ctrl+W, belongs to id 3, but keys[7], Ctrl+Q, to id 8
    // and keys[9], Ctrl+M, to id 7. A new item needs the same place in both lists.
    for (size_t i = 0; i < tokenIds.size(); ++i)
    {
        QShortcut* shortcut = shortcutFor(window.get(), keys[i]);
        ASSERT_NE(shortcut, nullptr) << keys[i];
        EXPECT_EQ(shortcut->isEnabled(), row.enabled.count(tokenIds[i]) == 1) << keys[i];
    }
}

// Read against the initialised row, the user PIN lock drops 5 and 9, the SO PIN lock drops 3, and
// both together drop 7 as well. The C0 model has 2 in place of 3. The names made by the lambda
// must be unique and hold just letters, digits and underscores, or GoogleTest refuses the suite.
INSTANTIATE_TEST_SUITE_P(
    Rows, TokenMenuTest,
    ::testing::Values(
        TokenRow{"no_line", false, 0x40D, "Model", false, {}},
        TokenRow{"unknown_token_flags_0", true, 0, "Model", false, {8}},
        TokenRow{"initialised", true, 0x40D, "Model", false, {0, 1, 3, 5, 6, 9, 7}},
        TokenRow{"pin_locked", true, 0x4040D, "Model", false, {0, 1, 3, 6, 7}},
        TokenRow{"puk_locked", true, 0x40040D, "Model", false, {0, 1, 5, 6, 9, 7}},
        TokenRow{"both_locked", true, 0x44040D, "Model", false, {0, 1, 6}},
        TokenRow{"high", true, 0x40D, "ModelModelModeC0", true, {0, 1, 2, 5, 6, 9, 7}},
        TokenRow{"uninitialised", true, 0x1, "Model", false, {2, 6}},
        // Initialised, its user PIN never set: initialising it again sets one.
        TokenRow{"user_pin_not_set", true, 0x405, "Model", false, {0, 1, 2, 3, 5, 6, 9, 7}},
        // Write-protected (CKF_WRITE_PROTECTED): nothing that rewrites the token, its PIN
        // time-out included.
        TokenRow{"write_protected", true, 0x40F, "Model", false, {0, 1, 5, 6, 7}},
        TokenRow{"write_protected_high", true, 0x40F, "ModelModelModeC0", true, {0, 1, 5, 6, 7}},
        TokenRow{"write_protected_user_pin_not_set", true, 0x407, "Model", false, {0, 1, 5, 6, 7}}),
    [](const ::testing::TestParamInfo<TokenRow>& info) { return std::string(info.param.name); });

// One state of the applet counter and whether item 4 is on. For the plain model with both PINs
// locked the rows ask for used + 1 below limit: 7 of 9 gives 8 < 9 and is on, 8 of 9 gives 9 < 9
// and is off, and the limits 1 and 0 leave no room from the start.
struct RecycleRow
{
    const char* name;
    quint32 flags;
    const char* model;
    int used;
    int limit; // -1: the counter cannot be read
    bool enabled;
};

void PrintTo(const RecycleRow& row, std::ostream* os)
{
    *os << row.name;
}

class RecycleRuleTest : public PagesFixture, public ::testing::WithParamInterface<RecycleRow>
{
};

TEST_P(RecycleRuleTest, RecycleTokenFollowsThePinsAndTheAppletCounter)
{
    const RecycleRow& row = GetParam();
    addToken(0x1, row.flags, "Token", row.model);
    jc.Reset();
    // -1 must not reach the byte cast below: it would become 255 and look like plenty of room. The
    // unreadable counter is an error result instead.
    if (row.limit < 0)
        jc.SetResult("JC_GetAppletInfo", 0x6A82);
    else
    {
        const unsigned char counter[] = {static_cast<unsigned char>(row.used),
                                         static_cast<unsigned char>(row.limit)};
        jc.SetAnswer("JC_GetAppletInfo", 1, counter, sizeof counter);
    }
    openRead();
    selectSlot(0x1);
    // Set once the window is open and the line selected, so that the transcript read below is
    // about the click on the Tokens page.
    jc.mark();
    window->on_tokensRadioButton_clicked();
    EXPECT_EQ(enabled().count(4), row.enabled ? 1u : 0u);
    // The counter is asked of the library for a filled token whose user PIN is locked.
    if (row.flags & 0x40000)
    {
        EXPECT_NE(jc.transcript().find("JC_GetAppletInfo"), std::string::npos);
    }
}

// The C0 model and the uninitialised token are on at 9 of 9, so neither depends on room in the
// counter. On an initialised token the user PIN locked alone is not enough: 0x4040D stays off with
// 0 of 9 used.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecycleRuleTest,
    ::testing::Values(RecycleRow{"room_left", 0x44040D, "Model", 7, 9, true},
                      RecycleRow{"last_use", 0x44040D, "Model", 8, 9, false},
                      RecycleRow{"limit_1", 0x44040D, "Model", 0, 1, false},
                      RecycleRow{"limit_0", 0x44040D, "Model", 0, 0, false},
                      RecycleRow{"c0_model_counter_full", 0x44040D, "ModelModelModeC0", 9, 9, true},
                      RecycleRow{"user_pin_only_locked", 0x4040D, "Model", 0, 9, false},
                      RecycleRow{"not_locked", 0x40D, "Model", 0, 9, false},
                      RecycleRow{"uninitialised_user_locked", 0x40001, "Model", 9, 9, true},
                      RecycleRow{"counter_unreadable", 0x44040D, "Model", 0, -1, false}),
    [](const ::testing::TestParamInfo<RecycleRow>& info) { return std::string(info.param.name); });

struct IdRow
{
    const char* name;
    quint32 current; // flags of the selected line; 0xFFFFFFFF: none
    quint32 other;   // flags of a second line; 0xFFFFFFFF: none
    int record;      // -1: no digital ID selected; else its slot
    quint32 idFlags; // the record's token flags
    std::set<int> enabled;
};

void PrintTo(const IdRow& row, std::ostream* os)
{
    *os << row.name;
}

class DigitalIDMenuTest : public PagesFixture, public ::testing::WithParamInterface<IdRow>
{
};

TEST_P(DigitalIDMenuTest, ItemsEnabledByTheSelectedDigitalID)
{
    const IdRow& row = GetParam();
    if (row.current != 0xFFFFFFFF)
        addToken(0x1, row.current);
    // Listed but not selected. It turns item 11 on in computer_id_other_token_usable, where the
    // current line's PIN is locked.
    if (row.other != 0xFFFFFFFF)
        addToken(0x2, row.other);
    openRead();
    if (row.current != 0xFFFFFFFF)
        selectSlot(0x1);
    window->on_digitalIDsRadioButton_clicked();
    EXPECT_EQ(ids(), (std::vector<int>{10, 11, 12, 13}));
    auto record = std::make_unique<QSystemCertificate>();
    if (row.record >= 0)
    {
        record->slotID = CK_SLOT_ID(row.record);
        record->tokenFlags = row.idFlags;
        auto* item = new QTreeWidgetItem(QStringList{QStringLiteral("holder")});
        item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(record.get())));
        child<QTreeWidget>("digitalIDsTreeWidget")->addTopLevelItem(item);
        window->selectDigitalIDItem(item);
    }
    else
        window->updateMenu();
    EXPECT_EQ(enabled(), row.enabled);
    EXPECT_EQ(shortcutFor(window.get(), "Ctrl+T")->isEnabled(), row.enabled.count(11) == 1);
    EXPECT_EQ(shortcutFor(window.get(), "Del")->isEnabled(), row.enabled.count(12) == 1);
    window.reset(); // before the record its item points at
}

// For a computer ID, item 11 needs at least one listed token with no lock and no write protection;
// two tokens with one lock each, 0x4040D and 0x40040D, do not make one. Item 12 goes by the
// record's flags, not the line's: in token_id_pin_locked the line has 0x40D, and the record's
// 0x4040D still turns it off.
INSTANTIATE_TEST_SUITE_P(
    Rows, DigitalIDMenuTest,
    ::testing::Values(IdRow{"none_selected", 0x40D, 0x40D, -1, 0, {}},
                      IdRow{"computer_id_usable_token", 0x40D, 0xFFFFFFFF, 0, 0, {10, 11, 13}},
                      IdRow{"computer_id_no_usable_token", 0x4040D, 0x40040D, 0, 0, {10, 13}},
                      IdRow{"computer_id_other_token_usable", 0x4040D, 0x40D, 0, 0, {10, 11, 13}},
                      IdRow{"computer_id_no_line", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, {10, 13}},
                      IdRow{"token_id", 0x40D, 0xFFFFFFFF, 1, 0x40D, {10, 12, 13}},
                      IdRow{"token_id_pin_locked", 0x40D, 0xFFFFFFFF, 1, 0x4040D, {10, 13}},
                      IdRow{"token_id_puk_locked", 0x40D, 0xFFFFFFFF, 1, 0x40040D, {10, 13}},
                      IdRow{"token_id_write_protected", 0x40F, 0xFFFFFFFF, 1, 0x40F, {10, 13}},
                      IdRow{"computer_id_write_protected_token", 0x40F, 0xFFFFFFFF, 0, 0, {10, 13}}),
    [](const ::testing::TestParamInfo<IdRow>& info) { return std::string(info.param.name); });

// One public certificate and one data object on slot 0x1.
class ObjectMenuTest : public PagesFixture
{
  protected:
    // The data object goes in first, yet the objects page lists the certificate first, as the rows
    // compared below show. The labels are passed with a length of 4 and no terminator, the PKCS#11
    // way.
    void addObjects()
    {
        CK_BBOOL no = CK_FALSE;
        CK_ULONG x509 = 0;
        addObject(0x1, CKO_DATA, {{CKA_PRIVATE, &no, sizeof no}, {CKA_LABEL, const_cast<char*>("data"), 4}});
        addObject(0x1, CKO_CERTIFICATE,
                  {{CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                   {CKA_PRIVATE, &no, sizeof no},
                   {CKA_LABEL, const_cast<char*>("cert"), 4}});
    }
    // Selects the objects page line whose type column reads `type`.
    void selectObject(const QString& type)
    {
        auto* tree = child<QTreeWidget>("objectsTreeWidget");
        // The loop runs on after a match, so of two lines with one type the last would be current.
        // With no match the old selection stays.
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->text(0) == type)
                tree->setCurrentItem(tree->topLevelItem(i));
    }
};

TEST_F(ObjectMenuTest, ObjectPageItemsFollowTheTokenAndTheSelectedObject)
{
    struct Row
    {
        const char* name;
        quint32 flags;
        const char* object;
        // Turns item 19 off: the certificate and private_shown rows differ in nothing else.
        bool privateShown;
        std::set<int> enabled;
    };
    const Row table[] = {
        {"certificate", 0x40D, "Certificate", false, {19, 20, 21, 22, 23, 24, 25}},
        // A data object's class is 0: it still can be renamed and deleted.
        {"data_object", 0x40D, "Data Object", false, {19, 20, 21, 22, 23}},
        {"private_shown", 0x40D, "Certificate", true, {20, 21, 22, 23, 24, 25}},
        {"pin_locked_certificate", 0x4040D, "Certificate", false, {24, 25}},
        {"pin_locked_data", 0x4040D, "Data Object", false, {}},
        // Write-protected: shown, saved and listed, never imported into, relabelled or deleted.
        {"write_protected_certificate", 0x40F, "Certificate", false, {19, 24, 25}},
        {"write_protected_data", 0x40F, "Data Object", false, {19}},
    };
    addToken(0x1, 0x40D);
    addObjects();
    openRead();
    // One window serves the whole table, so each row has to set again all it depends on: the
    // flags, the token list, the selection and the private objects switch.
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        setTokenInfo(0x1, row.flags);
        window->showTokens();
        waitForPass();
        selectSlot(0x1);
        window->onMenu_Token_ListTokenObjects();
        EXPECT_EQ(ids(), (std::vector<int>{19, 20, 21, 22, 23, 24, 25}));
        EXPECT_TRUE(child<QRadioButton>("objectRadioButton")->isChecked());
        EXPECT_EQ(child<QLabel>("currentMenuLabel")->text(), QStringLiteral("Token Objects"));
        EXPECT_EQ(rows("objectsTreeWidget"),
                  (std::vector<std::string>{"Certificate|cert|No", "Data Object|data|No"}));
        selectObject(QString::fromLatin1(row.object));
        window->setPrivateObjectsShown(row.privateShown);
        window->updateMenu();
        EXPECT_EQ(enabled(), row.enabled);
    }
}

TEST_F(ObjectMenuTest, NoObjectSelectedLeavesLabelAndDeleteOff)
{
    addToken(0x1, 0x40D);
    openRead();
    selectSlot(0x1);
    window->onMenu_Token_ListTokenObjects();
    EXPECT_TRUE(rows("objectsTreeWidget").empty());
    // These three need no object. 22 and 23 wait for one, and 24 and 25 for a certificate, as the
    // table above shows.
    EXPECT_EQ(enabled(), (std::set<int>{19, 20, 21}));
}

TEST_F(ObjectMenuTest, AttributeCertificatePageItems)
{
    addToken(0x1, 0x40D);
    addObjects();
    openRead();
    selectSlot(0x1);
    window->onMenu_Token_ListTokenAttrCerts();
    // 25 comes before 24 here, the reverse of the objects page, so item(1) below is 25 and item(2)
    // is 24.
    EXPECT_EQ(ids(), (std::vector<int>{27, 25, 24}));
    EXPECT_EQ(child<QLabel>("currentMenuLabel")->text(), QStringLiteral("Token Attribute Certificates"));
    EXPECT_EQ(menu()->item(1)->text(), QStringLiteral("Save Attribute Certificate"));
    EXPECT_EQ(menu()->item(2)->toolTip(), QStringLiteral("Show Details ... (Ctrl+D)"));
    // No attribute certificate listed: only the import.
    EXPECT_EQ(enabled(), (std::set<int>{27}));
    // A write-protected token takes no import.
    setTokenInfo(0x1, 0x40F);
    window->showTokens();
    waitForPass();
    selectSlot(0x1);
    window->onMenu_Token_ListTokenAttrCerts();
    EXPECT_TRUE(enabled().empty());
}

TEST_F(ObjectMenuTest, ClicksRunTheRowOfTheShownPageOnly)
{
    addToken(0x1, 0x40D);
    addObjects();
    openRead();
    selectSlot(0x1);
    window->on_tokensRadioButton_clicked();
    auto* stack = child<QStackedWidget>("mainStackedWidget");
    auto clickId = [this](int id)
    {
        // Opening a page refills the menu while this loop still runs. For ids 0 and 1 no second
        // click follows, because the new lists, 19 to 25 and 27, 25, 24, hold neither.
        for (int i = 0; i < menu()->count(); ++i)
            if (menu()->item(i)->data(Qt::UserRole).toInt() == id)
                window->on_menuListWidget_clicked(menu()->model()->index(i, 0));
    };
    clickId(0);
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_EQ(ids(), (std::vector<int>{19, 20, 21, 22, 23, 24, 25}));
    window->on_tokensRadioButton_clicked();
    clickId(1);
    EXPECT_EQ(ids(), (std::vector<int>{27, 25, 24}));

    // Disabled: nothing runs.
    window->on_tokensRadioButton_clicked();
    // The slot is called directly, so the view's own handling of disabled items plays no part: the
    // window has to look at the flag itself.
    menu()->item(0)->setFlags(Qt::NoItemFlags);
    clickId(0);
    EXPECT_EQ(stack->currentIndex(), 0);

    // The Tasks page runs nothing, even for an item left in the list.
    window->on_tasksRadioButton_clicked();
    EXPECT_TRUE(ids().empty());
    menu()->addItem(QStringLiteral("stray"));
    // 18 is an id the Help page knows, so a lookup by id without regard to the page would open
    // About here.
    menu()->item(0)->setData(Qt::UserRole, 18);
    window->on_menuListWidget_clicked(menu()->model()->index(0, 0));
    EXPECT_EQ(stack->currentIndex(), 0);
    // The same id on the Help page runs its About page.
    window->updateHelpMenu();
    clickId(18);
    EXPECT_EQ(stack->currentIndex(), 4);
}

TEST_F(ObjectMenuTest, ShortcutsFollowThePageShown)
{
    set("Actions/RecycleTokenAction", "off");
    // Both PINs are locked and the counter set below reads 0 of 9. In this state item 4 would be
    // on, so its absence and its idle shortcut come from the setting.
    addToken(0x1, 0x44040D);
    addObjects();
    MainWindow& w = openRead();
    w.show();
    // Qt delivers a shortcut just to an active window, so the window is shown, exposed and
    // activated before a key is sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    selectSlot(0x1);
    const unsigned char counter[] = {0, 9};
    jc.SetAnswer("JC_GetAppletInfo", 1, counter, sizeof counter);
    w.on_tokensRadioButton_clicked();
    auto* stack = child<QStackedWidget>("mainStackedWidget");

    // Recycle Token configured away: no item, its shortcut exists and stays off.
    const std::vector<int> shown = ids();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 4), 0);
    QShortcut* recycle = shortcutFor(&w, "Ctrl+R");
    ASSERT_NE(recycle, nullptr);
    EXPECT_FALSE(recycle->isEnabled());
    QSignalSpy recycled(recycle, &QShortcut::activated);
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(recycled.count(), 0);

    // Preferences keeps the Tokens page's shortcuts, all off.
    w.on_preferencesRadioButton_clicked();
    EXPECT_EQ(ids(), (std::vector<int>{15, 30}));
    QShortcut* list = shortcutFor(&w, "Ctrl+L");
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->isEnabled());
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(stack->currentIndex(), 5);

    // Back on Tokens, Ctrl+L lists the objects.
    w.on_tokensRadioButton_clicked();
    // The press that did nothing on Preferences now moves the stack. It shows that the window does
    // receive keys, without which the silent presses above would prove little.
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_TRUE(child<QRadioButton>("objectRadioButton")->isChecked());
}

TEST_F(ObjectMenuTest, PreferencesAndHelpItemsKeepTheirFlags)
{
    set("Actions/ConfigureFirefoxAction", "off");
    addToken(0x1, 0x40D);
    MainWindow& w = openRead();
    w.on_preferencesRadioButton_clicked();
    EXPECT_EQ(ids(), (std::vector<int>{30}));
    EXPECT_EQ(enabled(), (std::set<int>{30}));
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("Preferences"));
    w.updateHelpMenu();
    EXPECT_EQ(enabled(), (std::set<int>{18, 16}));
    // Ctrl+V is also the key of id 6 on the Tokens page; here it has to be on with the Help items
    // shown.
    EXPECT_TRUE(shortcutFor(&w, "Ctrl+V")->isEnabled());
    // Eight items: 28 pixels each and 30.
    set("Actions/RecycleTokenAction", "off");
    set("Actions/ManagePINPUKAction", "off");
    // The two settings are changed with the window already open and count from the next time the
    // page is shown: ten items less two leave eight.
    w.on_tokensRadioButton_clicked();
    EXPECT_EQ(menu()->count(), 8);
    EXPECT_EQ(menu()->height(), 254);
}
} // namespace
