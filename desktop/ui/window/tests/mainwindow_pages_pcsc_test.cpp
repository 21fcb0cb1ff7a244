// The side menu and the list pages over the real token library, through pcscd:
// the Java Card v2 demo token (or the applet as delivered) in reader 0 and the
// plain ISO card in reader 1.
#include "WindowPcscFixture.h"

#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <set>

namespace
{
// One case of the menu test. The card is kept as a function, so it is built when the test runs and
// not when the suite is registered.
struct MenuRow
{
    const char* name;
    std::function<std::shared_ptr<CardEmu::Card>()> card;
    CK_SLOT_ID slot;
    std::set<int> enabled;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MenuRow. Without it a failure would print the parameter as raw bytes.
void PrintTo(const MenuRow& row, std::ostream* os)
{
    *os << row.name;
}

// Serves parameterized and plain tests alike; GetParam() may be called only from the TEST_P ones.
class PagesPcsc : public WindowPcsc, public ::testing::WithParamInterface<MenuRow>
{
  protected:
    void open()
    {
        // Hides the base class's open() so that each test here starts with the same list of menus
        // and actions.
        WindowPcsc::open({"Menus/DigitalIDsMenu", "Actions/ListTokenObjectsAction",
                          "Actions/ListTokenAttrCertsAction", "Actions/InitializeTokenAction",
                          "Actions/WipeTokenAction", "Actions/RecycleTokenAction",
                          "Actions/DumpTokenContentsAction", "Actions/ShowTokenInformationAction",
                          "Actions/QueryUnknownTokenAction", "Actions/ChangePINTimeoutAction",
                          "Actions/ManagePINPUKAction", "Actions/ShowDigitalIDDetailsAction",
                          "Actions/DeleteDigitalIDAction", "Actions/CheckExpirationAction"});
    }
    template <typename T> T* child(const char* name)
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    // Finds the line by the slot ID kept under Qt::UserRole in column 0, not by its position; null
    // when no line belongs to the slot.
    QTreeWidgetItem* line(CK_SLOT_ID slot)
    {
        auto* tree = child<QTreeWidget>("tokensTreeWidget");
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == slot)
                return tree->topLevelItem(i);
        return nullptr;
    }
    // Collects the IDs of the items that can be chosen. As a set it ignores the order in the menu,
    // so {9, 7} and {7, 9} are the same expectation.
    std::set<int> enabled()
    {
        std::set<int> ids;
        auto* menu = child<QListWidget>("menuListWidget");
        for (int i = 0; i < menu->count(); ++i)
            if (menu->item(i)->flags() & Qt::ItemIsEnabled)
                ids.insert(menu->item(i)->data(Qt::UserRole).toInt());
        return ids;
    }
    // Joins the first `columns` cells of each line with '|', such as "Data Object|Greeting|No", so
    // that a whole page is compared as one list.
    std::vector<std::string> rows(const char* name, int columns)
    {
        std::vector<std::string> result;
        auto* tree = child<QTreeWidget>(name);
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
        {
            QStringList texts;
            for (int c = 0; c < columns; ++c)
                texts << tree->topLevelItem(i)->text(c);
            result.push_back(texts.join('|').toStdString());
        }
        return result;
    }
};

TEST_P(PagesPcsc, TokenMenuOfTheSelectedLine)
{
    // An ASSERT inside a helper leaves only that helper. The wrapper ends the test as well, so
    // nothing goes on without a card or a window.
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, GetParam().card()));
    ASSERT_NO_FATAL_FAILURE(InsertCard(1, CardEmu::MakePlainIsoCard()));
    ASSERT_NO_FATAL_FAILURE(open());
    QTreeWidgetItem* item = line(GetParam().slot);
    ASSERT_NE(item, nullptr);
    child<QTreeWidget>("tokensTreeWidget")->setCurrentItem(item);
    EXPECT_EQ(enabled(), GetParam().enabled);
}

// The slot picks the reader: 0xcd01 is the card in reader 0 and 0xcd02 the plain card in reader 1.
// The last row therefore puts the demo token in reader 0 only as company and expects the menu of
// the other line.
INSTANTIATE_TEST_SUITE_P(Cards, PagesPcsc,
                         ::testing::Values(MenuRow{"demo_token", demoToken, 0xcd01, {0, 1, 3, 5, 6, 9, 7}},
                                           MenuRow{"blank_applet", blankApplet, 0xcd01, {2, 6}},
                                           MenuRow{"plain_card", demoToken, 0xcd02, {8}}),
                         [](const ::testing::TestParamInfo<MenuRow>& info)
                         { return std::string(info.param.name); });

using DemoPcsc = PagesPcsc;

TEST_F(DemoPcsc, DoubleClickListsTheObjectsAndTheCacheHasOneDigitalID)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
    ASSERT_NO_FATAL_FAILURE(open());
    // The mouse events below need a laid-out window on the screen, because the click position is
    // computed from the line's visible rectangle.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* tree = child<QTreeWidget>("tokensTreeWidget");
    QTreeWidgetItem* demo = line(0xcd01);
    ASSERT_NE(demo, nullptr);
    const QPoint at = tree->visualItemRect(demo).center();
    // visualItemRect counts from the viewport, so the events go to the viewport and not to the
    // tree. The single click selects the line before the double click acts on it.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 1);
    EXPECT_EQ(
        rows("objectsTreeWidget", 3),
        (std::vector<std::string>{"Certificate|Dunvale Test Certificate|No",
                                  "Public Key (1024 bits)|Dunvale Test Key|No", "Data Object|Greeting|No"}));

    window->on_digitalIDsRadioButton_clicked();
    const std::vector<std::string> ids = rows("digitalIDsTreeWidget", 5);
    ASSERT_EQ(ids.size(), 1u);
    // The search begins at the separator before the label, so the issuer and the expiry date in
    // the columns before it need not be known.
    EXPECT_NE(ids[0].find("|Dunvale Test Certificate|JC2 Demo Token"), std::string::npos) << ids[0];
    EXPECT_EQ(enabled(), (std::set<int>{10, 12, 13}));
    EXPECT_EQ(window->getNumberOfDigitalIDs(), 1);
}
// The demo token with an attribute certificate entry beside its certificate.
TEST_F(DemoPcsc, AttributeCertificateListShowsTheTokensOne)
{
    // Changes the token's description before the card is built. The new entry borrows the bytes of
    // the first certificate, and at(0) throws if there is none; the `attribute` mark and its own
    // label and ID set it apart.
    auto withAttributeCertificate = [](CardEmu::Pkcs15::Description& d)
    {
        CardEmu::Pkcs15::Certificate c;
        c.label = "Demo Attribute Certificate";
        c.id = CardEmu::FromHex("C001");
        c.der = d.certificates.at(0).der;
        c.attribute = true;
        d.certificates.push_back(c);
    };
    ASSERT_NO_FATAL_FAILURE(
        InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                            CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(),
                                            false, nullptr, 1024, withAttributeCertificate)));
    ASSERT_NO_FATAL_FAILURE(open());
    // The token also holds an ordinary certificate, a public key and a data object; the list must
    // show none of them, only the added entry.
    child<QTreeWidget>("tokensTreeWidget")->setCurrentItem(line(0xcd01));
    window->onMenu_Token_ListTokenAttrCerts();
    EXPECT_EQ(rows("objectsTreeWidget", 3),
              (std::vector<std::string>{"Attribute Certificate|Demo Attribute Certificate|No"}));
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("Token 'JC2 Demo Token'"));
}
} // namespace
