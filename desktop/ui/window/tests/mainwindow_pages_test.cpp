// The list pages: the token's objects, its attribute certificates, the digital IDs
// of the certificate cache, the user-PIN object query and the window's translations.
#include "DialogDump.h"
#include "PageDump.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "QSystemCertificate.h"
#include "dunvale_vendor.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTranslator>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <set>

namespace
{
// A self-signed certificate that expires `days` days from now (negative: ago).
QByteArray certificateExpiringIn(const char* commonName, long days)
{
    // One key is made at the first call and signs all certificates, since generating a key is the
    // slow step. The serial number grows with each call, so two certificates differ even with the
    // same name and dates.
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    static long serial = 1;
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    // The field counts from zero, so 2 stands for version 3.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial++);
    // Validity starts 40 days ago, so a certificate that expired a day ago (-1, or -86400 seconds)
    // still has its start before its end.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -40L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), days * 86400);
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // Issuer and subject are the same name, which is why the digital IDs page shows the common
    // name in the issuer column too.
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key);
    // The signature covers all fields set above, so signing has to come last.
    X509_sign(x509.get(), key, EVP_sha256());
    // The first call only returns the length. The second writes the bytes and moves `out` past
    // them, which is why a separate pointer is passed and not the array's own.
    QByteArray der(i2d_X509(x509.get(), nullptr), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x509.get(), &out);
    return der;
}

CK_ATTRIBUTE bytes(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    // The attribute points into the string's own buffer, so the string must live as long as the
    // attribute is used. A temporary such as "My cert" lasts until the end of the full expression,
    // which covers the addObject call it is passed to.
    return {type, const_cast<char*>(value.data()), CK_ULONG(value.size())};
}

// Adds a token's objects and short access to the two list pages on top of the shared fixture.
class PagesTest : public PagesFixture
{
  protected:
    // The objects of a small token: an X.509 certificate with its key pair, a
    // certificate of an unknown type, an attribute certificate, a data object
    // with an empty label and a public key without certificate or label.
    void addObjects()
    {
        // The attributes hold addresses, so these values are static and stay valid after the
        // function returns.
        static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        // The certificate types: 0 is X.509, 1 an attribute certificate, and 5 is the one the page
        // has to call "Unknown".
        static CK_ULONG x509 = 0, attribute = 1, odd = 5;
        // ID "E" and subject "S" are shared by the first certificate, the public and the private
        // key, which makes them belong together; "F" and "G" have no partner. The modulus gives
        // the size shown: 256 bytes are 2048 bits, 128 bytes are 1024.
        static const std::string idE = "E", subjectS = "S", idF = "F", subjectT = "T", idG = "G",
                                 modulus2048(256, '\x5a'), modulus1024(128, '\x5a');
        addObject(0x1, CKO_CERTIFICATE,
                  {{CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                   bytes(CKA_ID, idE),
                   bytes(CKA_SUBJECT, subjectS),
                   bytes(CKA_LABEL, "My cert"),
                   {CKA_PRIVATE, &no, sizeof no}});
        addObject(0x1, CKO_CERTIFICATE,
                  {{CKA_CERTIFICATE_TYPE, &odd, sizeof odd},
                   bytes(CKA_ID, idG),
                   bytes(CKA_LABEL, "odd"),
                   {CKA_PRIVATE, &no, sizeof no}});
        addObject(0x1, CKO_CERTIFICATE,
                  {{CKA_CERTIFICATE_TYPE, &attribute, sizeof attribute},
                   bytes(CKA_LABEL, "ac"),
                   {CKA_PRIVATE, &no, sizeof no}});
        // The label is present but empty and reads "unspecified" on the page; the key below with
        // no label attribute at all reads "Unknown Label".
        addObject(0x1, CKO_DATA, {bytes(CKA_LABEL, ""), {CKA_PRIVATE, &no, sizeof no}});
        addObject(0x1, CKO_PUBLIC_KEY,
                  {bytes(CKA_ID, idE),
                   bytes(CKA_SUBJECT, subjectS),
                   bytes(CKA_MODULUS, modulus2048),
                   bytes(CKA_LABEL, "pub"),
                   {CKA_PRIVATE, &no, sizeof no}});
        addObject(0x1, CKO_PUBLIC_KEY,
                  {bytes(CKA_ID, idF),
                   bytes(CKA_SUBJECT, subjectT),
                   bytes(CKA_MODULUS, modulus1024),
                   {CKA_PRIVATE, &no, sizeof no}});
        // The only object marked private, and so the one line that comes and goes with the login
        // and the private flag.
        addObject(0x1, CKO_PRIVATE_KEY,
                  {bytes(CKA_ID, idE),
                   bytes(CKA_SUBJECT, subjectS),
                   bytes(CKA_MODULUS, modulus2048),
                   bytes(CKA_LABEL, "priv"),
                   {CKA_PRIVATE, &yes, sizeof yes}});
    }
    QTreeWidget* objects() { return child<QTreeWidget>("objectsTreeWidget"); }
    QTreeWidget* ids() { return child<QTreeWidget>("digitalIDsTreeWidget"); }
};

// The page's order is not the order of adding: the public key comes right after the certificate it
// shares an ID with, the key without a certificate follows the certificates, and the data object
// is last although it was added before the keys.
const std::vector<std::string> publicRows = {
    "Certificate|My cert|No",      "Public Key (2048 bits)|pub|No",           "Unknown|odd|No",
    "Attribute Certificate|ac|No", "Public Key (1024 bits)|Unknown Label|No", "Data Object|unspecified|No"};

// Two readers with no token whose long names differ only at their ends (their slot numbers): the
// tokens page shows them apart, at any scale.
TEST_F(PagesTest, ReadersNamedAlikeUpToTheirEndsReadApart)
{
    fake.AddSlot(0x1, 0, "Morvane Secure Card Reader with PIN Pad and Fingerprint 00 00", "");
    fake.AddSlot(0x2, 0, "Morvane Secure Card Reader with PIN Pad and Fingerprint 01 00", "");
    open().show();
    QTreeWidget* tokens = child<QTreeWidget>("tokensTreeWidget");
    // The lines appear while events are processed. The bound of 20 rounds lets a reader that never
    // shows up fail the next check instead of hanging the test.
    for (int round = 0; round < 20 && tokens->topLevelItemCount() < 2; ++round)
        QApplication::processEvents();
    ASSERT_EQ(tokens->topLevelItemCount(), 2);
    QApplication::processEvents();
    // Keeps only the reports of text cut off in the tokens tree, so an empty list means both names
    // can be read to their ends.
    const QStringList cut = DialogDump::readabilityLines(window.get(), QStringLiteral("1"))
                                .filter(QRegularExpression(QStringLiteral("^CUT\\t1\\ttokensTreeWidget\\t")));
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PagesTest, ObjectsByLoginAndPrivateFlag)
{
    struct Row
    {
        const char* name;
        bool login;
        bool privateShown;
        bool privateAfter; // the flag after the listing
        bool privateKeyListed;
    };
    // The order of the rows matters: the login of the second row still holds in the third, so the
    // case without a login has to come first.
    const Row table[] = {
        {"not_logged_in_flag_cleared", false, true, false, false},
        {"logged_in_without_flag", true, false, false, false},
        {"logged_in_with_flag", true, true, true, true},
    };
    addToken(0x1, 0x40D, "Demo");
    addObjects();
    openRead();
    selectSlot(0x1);
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        if (row.login)
        {
            const quint32 rv =
                window->tokenManager()->login(window->mainSessionHandle(), CKU_USER, QStringLiteral("1234"));
            // The third row logs in on a session that is already logged in, so that answer counts
            // as success too.
            ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        }
        // The flag is set before each listing, and the listing itself may clear it: without a
        // login a request for private objects ends with the flag off and only the public rows.
        window->setPrivateObjectsShown(row.privateShown);
        window->onMenu_Token_ListTokenObjects();
        EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 1);
        EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("Token 'Demo' Objects"));
        std::vector<std::string> expected = publicRows;
        // The private key belongs between its certificate and its public key, hence index 1.
        if (row.privateKeyListed)
            expected.insert(expected.begin() + 1, "Private Key (2048 bits)|priv|Yes");
        EXPECT_EQ(rows("objectsTreeWidget"), expected);
        EXPECT_EQ(window->privateObjectsAreShown(), row.privateAfter);
    }
    // Class and certificate type kept with each line; the first line is current.
    QTreeWidget* tree = objects();
    // The tree still holds the last row's listing with the private key, seven lines in all. So
    // index 2 is the public key and index 3 the certificate of type 5.
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
    EXPECT_EQ(tree->topLevelItem(0)->data(1, Qt::UserRole).toUInt(), quint32(CKO_CERTIFICATE));
    EXPECT_EQ(tree->topLevelItem(0)->data(2, Qt::UserRole).toUInt(), 0u);
    EXPECT_EQ(tree->topLevelItem(3)->data(2, Qt::UserRole).toUInt(), 5u);
    EXPECT_EQ(tree->topLevelItem(2)->data(1, Qt::UserRole).toUInt(), quint32(CKO_PUBLIC_KEY));
    // zedka-shot's lines of the page.
    const QStringList lines = objectLines(*window);
    ASSERT_EQ(lines.size(), 7);
    // Column 0 keeps the object's handle, and the line prints it in hexadecimal; the 0x1 after it
    // is the class of a certificate, as 0x3 below is that of a private key.
    EXPECT_EQ(lines[0], QStringLiteral("OBJECT\t0x%1\t0x1\tCertificate\tMy cert\tNo")
                            .arg(tree->topLevelItem(0)->data(0, Qt::UserRole).toUInt(), 0, 16));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\t0x3\tPrivate Key (2048 bits)\tpriv\tYes")))
        << lines[1].toStdString();
    const QStringList menu = menuLines(*window, QStringLiteral("objects"));
    ASSERT_EQ(menu.size(), 7);
    // The last field is the colour the item's text is drawn in: a disabled one's differs.
    EXPECT_EQ(menu[0].section('\t', 0, 4),
              QStringLiteral("MENU\tobjects\t19\tShow Private Objects\tdisabled"));
    EXPECT_EQ(menu[1].section('\t', 0, 4), QStringLiteral("MENU\tobjects\t20\tImport Digital ID\tenabled"));
    const QRegularExpression colour(QStringLiteral("^#[0-9a-f]{6}$"));
    EXPECT_TRUE(colour.match(menu[0].section('\t', 5)).hasMatch()) << qPrintable(menu[0]);
    EXPECT_TRUE(colour.match(menu[1].section('\t', 5)).hasMatch()) << qPrintable(menu[1]);
    // The first item is disabled and the second enabled, so their text colours must not be the
    // same.
    EXPECT_NE(menu[0].section('\t', 5), menu[1].section('\t', 5));
}

TEST_F(PagesTest, RefillKeepsTheSelectedObject)
{
    addToken(0x1, 0x40D, "Demo");
    addToken(0x2, 0x40D, "Bare");
    // addObjects fills slot 0x1 only, so this second token stays without objects.
    addObjects();
    openRead();
    selectSlot(0x1);
    window->onMenu_Token_ListTokenObjects();
    QTreeWidget* tree = objects();
    tree->setCurrentItem(tree->topLevelItem(3));
    // The handle is read before the refill, because showObjects may replace the tree's items; the
    // selection is then recognised by the handle and not by an old item pointer.
    const quint32 handle = tree->topLevelItem(3)->data(0, Qt::UserRole).toUInt();
    window->showObjects();
    ASSERT_NE(tree->currentItem(), nullptr);
    EXPECT_EQ(tree->currentItem()->data(0, Qt::UserRole).toUInt(), handle);
    EXPECT_EQ(tree->currentItem()->text(0), QStringLiteral("Attribute Certificate"));
    // A token without objects: nothing current, the object items disabled.
    selectSlot(0x2);
    // Of the items for the objects page only 19, 20 and 21 stay enabled when no object is
    // selected.
    window->onMenu_Token_ListTokenObjects();
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(tree->currentItem(), nullptr);
    EXPECT_EQ(enabled(), (std::set<int>{19, 20, 21}));
}

TEST_F(PagesTest, AttributeCertificatesOfTheTokenOrOfTheFirstUsableOne)
{
    struct Row
    {
        const char* name;
        CK_SLOT_ID selected;
        bool selectedUnavailable;
        bool secondHasToken; // slot 0x1 holds the objects, 0x2 a bare token
        std::vector<std::string> rows;
        const char* title;
    };
    // A usable token without attribute certificates gives an empty list and no search elsewhere.
    // Only when the selected token is unavailable do the rows come from the first usable one, here
    // Demo, while the title still names the selected token, Bare.
    const Row table[] = {
        {"own_token", 0x1, false, true, {"Attribute Certificate|ac|No"}, "Token 'Demo'"},
        {"bare_token", 0x2, false, true, {}, "Token 'Bare'"},
        {"unavailable_falls_back_to_first", 0x2, true, true, {"Attribute Certificate|ac|No"}, "Token 'Bare'"},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        fake.Reset();
        addToken(0x1, 0x40D, "Demo");
        addToken(0x2, 0x40D, "Bare");
        addObjects();
        openRead();
        selectSlot(row.selected);
        // The slot turns unavailable only after the window is open and the line selected, so the
        // token can still be chosen and named in the title.
        if (row.selectedUnavailable)
            fake.SetSlotFlags(row.selected, CKF_TOKEN_PRESENT | CKF_SLOT_UNAVAILABLE);
        window->onMenu_Token_ListTokenAttrCerts();
        EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 1);
        EXPECT_EQ(rows("objectsTreeWidget"), row.rows);
        EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QString::fromLatin1(row.title));
        // The window goes away before the next round resets the fake library beneath it.
        window.reset();
    }
}

TEST_F(PagesTest, NoOperationalTokenForAttributeCertificates)
{
    addToken(0x2, 0x40D, "Bare");
    openRead();
    selectSlot(0x2);
    // The only token becomes unavailable, so there is no other one to fall back to and the title
    // says so.
    fake.SetSlotFlags(0x2, CKF_TOKEN_PRESENT | CKF_SLOT_UNAVAILABLE);
    window->onMenu_Token_ListTokenAttrCerts();
    EXPECT_EQ(objects()->topLevelItemCount(), 0);
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(),
              QStringLiteral("No Operational Token with Attributes Certificates"));
}

// Gives the token three certificates whose expiry dates lie on both sides of the 30-day limit,
// before a test opens the window.
class DigitalIDsTest : public PagesTest
{
  protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        addToken(0x1, 0x40D, "Demo");
        // make_pair turns the names into plain pointers; as arrays of different lengths they would
        // not fit into one list.
        for (const auto& [name, days] : {std::make_pair("expired", -1L), std::make_pair("thirty", 30L),
                                         std::make_pair("thirty-one", 31L)})
        {
            const QByteArray der = certificateExpiringIn(name, days);
            fake.AddCertificate(0x1, der.constData(), size_t(der.size()), name);
        }
    }
    // True only if all five columns have the warning colour, so a line coloured in part counts as
    // not red.
    bool red(int row)
    {
        QTreeWidgetItem* item = ids()->topLevelItem(row);
        for (int column = 0; column < 5; ++column)
            if (item->foreground(column).color() != QColor(QStringLiteral("#b00000")))
                return false;
        return true;
    }
};

TEST_F(DigitalIDsTest, RecordsOfTheCacheRedWithin30Days)
{
    openRead();
    window->on_digitalIDsRadioButton_clicked();
    EXPECT_EQ(child<QStackedWidget>("mainStackedWidget")->currentIndex(), 2);
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("Digital IDs"));
    QTreeWidget* tree = ids();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    const char* labels[] = {"expired", "thirty", "thirty-one"};
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(labels[i]);
        QTreeWidgetItem* item = tree->topLevelItem(i);
        // The certificates carry their common name as label as well, so the same text is expected
        // in the label and the issuer column.
        EXPECT_EQ(item->text(3), QString::fromLatin1(labels[i]));
        EXPECT_EQ(item->text(4), QStringLiteral("Demo"));
        EXPECT_EQ(item->text(1), QString::fromLatin1(labels[i])); // self-signed: its own issuer
        // Padded as the viewer shows it: 2026-12-16 14:06:16, never 2:6:16 pm.
        EXPECT_TRUE(QDateTime::fromString(item->text(2), QStringLiteral("yyyy-MM-dd hh:mm:ss")).isValid())
            << item->text(2).toStdString();
        // The pattern goes beyond the date check above: it asks for the exact number of digits in
        // each part.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$"))
                        .match(item->text(2))
                        .hasMatch())
            << item->text(2).toStdString();
        // Rows 0 and 1 are red, row 2 is not. A moment after it was made, the "thirty" certificate
        // has slightly less than 30 days left, and "thirty-one" is still well above the limit.
        EXPECT_EQ(red(i), i < 2);
    }
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
    // Show Details, Delete and Check Expiration for a token's digital ID; no transfer.
    EXPECT_EQ(enabled(), (std::set<int>{10, 12, 13}));
    const QStringList lines = digitalIDLines(*window);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("DIGITALID\tthirty-one\tthirty-one\t")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("\tthirty-one\tDemo"))) << lines[2].toStdString();
}

TEST_F(DigitalIDsTest, RefillKeepsTheSelectedDigitalIDByDigest)
{
    openRead();
    window->on_digitalIDsRadioButton_clicked();
    QTreeWidget* tree = ids();
    // The last line is chosen because a refill that lost the selection and fell back to the first
    // line would show "expired" here.
    tree->setCurrentItem(tree->topLevelItem(2));
    window->showDigitalIDs();
    ASSERT_NE(tree->currentItem(), nullptr);
    EXPECT_EQ(tree->currentItem()->text(3), QStringLiteral("thirty-one"));
}

// The records are renewed while the page lists them; nothing may point at the old ones.
TEST_F(DigitalIDsTest, CountRenewsRecordsWithThePageShown)
{
    openRead();
    window->on_digitalIDsRadioButton_clicked();
    QTreeWidget* tree = ids();
    // The middle line is neither the first nor the last, so a selection that is merely reset shows
    // up as another label.
    tree->setCurrentItem(tree->topLevelItem(1));
    // Counting reads the records anew while the tree still lists them. The updateMenu that follows
    // works from the current line and would be the first to follow a stale reference.
    EXPECT_EQ(window->getNumberOfDigitalIDs(), 3);
    window->updateMenu();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    ASSERT_NE(tree->currentItem(), nullptr);
    EXPECT_EQ(tree->currentItem()->text(3), QStringLiteral("thirty"));
    EXPECT_EQ(enabled(), (std::set<int>{10, 12, 13}));
    // A token removed from the cache: one record fewer, the page follows.
    window->tokenManager()->cacheCertificates(0x1, 0x20);
    // All three certificates came from slot 0x1, so the count drops from 3 to 0 at once, and with
    // no line left no menu item stays enabled.
    EXPECT_EQ(window->getNumberOfDigitalIDs(), 0);
    window->updateMenu();
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(enabled(), (std::set<int>{}));
}

TEST_F(DigitalIDsTest, CountWithThePageNeverShownLeavesItEmpty)
{
    openRead();
    // Counting works without the page: the records are there, but the tree is filled only when the
    // page is shown.
    EXPECT_EQ(window->getNumberOfDigitalIDs(), 3);
    EXPECT_EQ(ids()->topLevelItemCount(), 0);
}

TEST_F(PagesTest, UserPinObjectQuery)
{
    struct Row
    {
        const char* name;
        bool credential;
        CK_RV searchFails;
        bool expected;
        const char* box; // null: none
    };
    // The code in the text tells the two failures apart: 0x0 is a search that went well and found
    // nothing, 0x30 is CKR_DEVICE_ERROR from the search itself, even though the object exists.
    const Row table[] = {
        {"present", true, CKR_OK, true, nullptr},
        {"missing", false, CKR_OK, false, "Error querying the pin object (0x0). "},
        {"search_fails", true, CKR_DEVICE_ERROR, false, "Error querying the pin object (0x30). "},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        fake.Reset();
        addToken(0x1, 0x40D, "Demo");
        if (row.credential)
            fake.AddCredential(0x1, 2, nullptr, 0);
        openRead();
        selectSlot(0x1);
        // The failure is set after the window is open and the slot selected, so those steps still
        // get normal answers.
        if (row.searchFails != CKR_OK)
            fake.SetResult("C_FindObjects", row.searchFails);
        QMessageDialog::clearShownBoxes();
        // An answer is queued only for the rows that expect a box.
        if (row.box != nullptr)
            QMessageDialog::setNextAnswer(0);
        EXPECT_EQ(window->getObjectPIN(window->mainSessionHandle()), row.expected);
        const auto boxes = QMessageDialog::shownBoxes();
        if (row.box == nullptr)
            EXPECT_TRUE(boxes.isEmpty());
        else
        {
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_TRUE(boxes[0].text.startsWith(QString::fromLatin1(row.box)))
                << boxes[0].text.toStdString();
            EXPECT_TRUE(boxes[0].text.endsWith(QStringLiteral("contact your RA.")));
        }
        // The fault is lifted and the boxes are forgotten before the window closes, so neither
        // reaches the next row.
        fake.SetResult("C_FindObjects", CKR_OK);
        QMessageDialog::clearShownBoxes();
        window.reset();
    }
}

// Marks every text of context "MainWindow" and notes the other contexts asked.
class MarkingTranslator : public QTranslator
{
  public:
    // A translator with no file loaded reports itself empty, and installTranslator returns false
    // for an empty one without announcing a language change.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (std::string(context) == "MainWindow")
            return QStringLiteral("<%1>").arg(QString::fromUtf8(source));
        // What is kept is the source text, not the name of the context. The null string means "no
        // translation here", so the lookup goes on and ends with the source text.
        others.insert(source);
        return QString();
    }
    // Mutable because translate() is const in QTranslator and still has to record what it was
    // asked.
    mutable std::set<std::string> others;
};

TEST_F(PagesTest, TextsComeFromContextMainWindow)
{
    addToken(0x1, 0x40D, "Demo");
    addObjects();
    MarkingTranslator translator;
    // Installed before the window is opened, so texts set while it is being built pass through the
    // translator as well.
    QCoreApplication::installTranslator(&translator);
    openRead();
    selectSlot(0x1);
    window->on_tokensRadioButton_clicked();
    EXPECT_EQ(menu()->item(0)->text(), QStringLiteral("<List Token Objects>"));
    EXPECT_EQ(menu()->item(1)->text(), QStringLiteral("<List Attribute Certificates>"));
    EXPECT_EQ(child<QLabel>("currentMenuLabel")->text(), QStringLiteral("<Token>"));
    window->onMenu_Token_ListTokenObjects();
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("<Token 'Demo' Objects>"));
    EXPECT_EQ(child<QLabel>("currentMenuLabel")->text(), QStringLiteral("<Token Objects>"));
    // Only the words are marked; the key size is added to the translated text and so stands
    // outside the brackets.
    EXPECT_EQ(objects()->topLevelItem(1)->text(0), QStringLiteral("<Public Key> (2048 bits)"));
    // Without a login the list has the six public rows, so index 5 is the data object with the
    // empty label.
    EXPECT_EQ(objects()->topLevelItem(5)->text(1), QStringLiteral("<unspecified>"));
    EXPECT_EQ(objects()->topLevelItem(5)->text(2), QStringLiteral("<No>"));
    EXPECT_EQ(menu()->item(0)->text(), QStringLiteral("<Show Private Objects>"));
    window->on_digitalIDsRadioButton_clicked();
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text(), QStringLiteral("<Digital IDs>"));
    window->on_preferencesRadioButton_clicked();
    EXPECT_EQ(menu()->item(1)->text(), QStringLiteral("<Configure Proxy>"));
    QCoreApplication::removeTranslator(&translator);
    // A count of zero shows that these texts were not also asked for under another context, where
    // a MainWindow translation would not be found.
    for (const char* text :
         {"List Token Objects", "Token Objects", "Digital IDs", "unspecified", "Public Key"})
        EXPECT_EQ(translator.others.count(text), 0u) << text;
}
} // namespace
