// The objects page's import actions and its private-object switch, and the
// attribute-certificate page's import, over the fake module with the window's own
// worker; files made at test time, the dialogs answered by the dialog driver.
#include "CacheFixture.h"
#include "Features.h"
#include "DrivenRun.h"
#include "FileDialogs.h"
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "dunvale_vendor.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <functional>
#include <regex>

namespace
{
const CK_SLOT_ID slot = 0x1;
// Driver step that answers the PIN dialog. It is given only where a login is expected, because
// driven() fails when a step is left over.
const QString login = QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton");

const TestCertificates& certs()
{
    // Made on the first call and then shared by the tests in this process, which saves generating
    // the keys again. Callers get a const reference, so no test can change them for another.
    static const TestCertificates made;
    return made;
}

class WindowImportTest : public PagesFixture
{
  protected:
    void SetUp() override
    {
        PagesFixture::SetUp();
        ASSERT_TRUE(dir.isValid());
        // The default folder is a global, so its old value is kept here and put back in TearDown.
        // In between it points at the temporary folder.
        savedFolder = defaultFileDialogFolder;
        defaultFileDialogFolder = dir.path();
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        defaultFileDialogFolder = savedFolder;
        PagesFixture::TearDown();
    }

    // Tokens must be added to the fake before this call, because the window reads them while it
    // opens.
    MainWindow& openOn(CK_SLOT_ID id)
    {
        MainWindow& w = openRead();
        // Dialogs are overlays: they show only over a shown window.
        w.show();
        selectSlot(id);
        return w;
    }
    QString write(const QString& name, const QByteArray& bytes)
    {
        // The file is closed when the function returns, so the bytes are on disk before a dialog
        // opens the path. A failed open is reported but does not stop the test.
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // An RSA key and its certificate from the intermediate CA, with that CA, under `password`.
    QString digitalIdFile(const char* password)
    {
        PKeyPtr key(EVP_RSA_gen(2048));
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy
        // of the pointer.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(certs().inter.constData());
        X509* inter = d2i_X509(nullptr, &p, certs().inter.size());
        X509Ptr holder = makeCertificate("Holder", key.get(), inter, certs().interKey.get(), 99, false);
        STACK_OF(X509)* chain = sk_X509_new_null();
        // The chain takes over the intermediate certificate without a copy, and sk_X509_pop_free
        // below releases it. It needs no free of its own, and it must not be used after that call.
        sk_X509_push(chain, inter);
        PKCS12* p12 = PKCS12_create(password, "ID", key.get(), holder.get(), chain, 0, 0, 0, 0, 0);
        sk_X509_pop_free(chain, X509_free);
        const QByteArray der = derBy([p12](unsigned char** out) { return i2d_PKCS12(p12, out); });
        PKCS12_free(p12);
        // The name is fixed, so a second call in the same test overwrites the first file.
        return write(QStringLiteral("id.p12"), der);
    }

    // Runs `what` with the dialog driver answering from `texts`; every step used.
    void driven(const QStringList& texts, const std::function<void()>& what)
    {
        const DrivenRun run = runDriven(dump, window.get(), window->workerObject(), texts, what);
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0);
        EXPECT_FALSE(run.failed);
    }
    QString status() { return child<QLabel>("mainStatusLabel")->text(); }
    QStringList boxTexts() const
    {
        // Texts come in the order the boxes were shown. Tests join them with '|', so a single
        // expected string also proves that there was just one box.
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }
    // The templates of the objects made since the mark, their sessions left out.
    std::vector<std::string> createdTemplates() const
    {
        std::vector<std::string> found;
        const std::string text = fake.transcript();
        // Only the template is captured, because session handles may differ between two imports
        // that write the same object. The match ends at the first closing bracket, so a template
        // value containing one would be cut short.
        const std::regex made("C_CreateObject\\(session=0x[0-9a-f]+, (template=\\[[^\\]]*\\])");
        // The iterator keeps references into the text and to the regex, so both are named locals
        // that outlive the loop.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), made); it != std::sregex_iterator();
             ++it)
            found.push_back((*it)[1].str());
        return found;
    }

    QString savedFolder;
    QTemporaryDir dir;
    DumpFile dump;
};

TEST_F(WindowImportTest, ACertificateFromEitherPageMakesTheSameObjectAndReadsThatPageAgain)
{
    tokenWithPin(0x1, "First");
    // The second import gets a token of its own. On the first token the same certificate would be
    // refused as already existing.
    tokenWithPin(0x2, "Second");
    const QString file = write(QStringLiteral("leaf.der"), certs().leaf);
    const QString choose = "QImportCertificateDialog: choose fileButton=" + file + "; press okButton";
    openOn(0x1);
    window->onMenu_Token_ListTokenObjects();
    // Cleared so that the success text found later can only have been set after this point.
    child<QLabel>("mainStatusLabel")->clear();
    // Marked after the listing, so that the transcript read below starts with the import.
    fake.mark();
    driven({login, choose}, [this] { window->onMenu_Object_ImportCertificateOrCertificateChain(); });
    EXPECT_EQ(status(), QStringLiteral("The Certificate is imported successfully."));
    // A row reads type, label and whether the object is private. The label is made of subject and
    // issuer, here Leaf issued by Intermediate.
    EXPECT_EQ(rows("objectsTreeWidget"), std::vector<std::string>{"Certificate|Leaf - Intermediate|No"});
    const std::vector<std::string> fromObjects = createdTemplates();
    ASSERT_EQ(fromObjects.size(), 1u);

    // The login on the first token does not count for this one, so the login step is needed again.
    selectSlot(0x2);
    window->onMenu_Token_ListTokenAttrCerts();
    child<QLabel>("mainStatusLabel")->clear();
    fake.mark();
    driven({login, choose}, [this] { window->onMenu_ACertificate_ImportAttributesCertificate(); });
    EXPECT_EQ(status(), QStringLiteral("The Certificate is imported successfully."));
    // Equal templates mean that both menu actions write the same attributes with the same values,
    // whichever page they start from.
    EXPECT_EQ(createdTemplates(), fromObjects);
    // The attribute-certificate page was read again: an X.509 certificate is not one of its lines.
    EXPECT_EQ(child<QLabel>("mainAreaLabel")->text().startsWith(QStringLiteral("Token 'Second'")), true);
    EXPECT_TRUE(rows("objectsTreeWidget").empty());
}

TEST_F(WindowImportTest, AnAttributeCertificateListsOnItsPage)
{
    tokenWithPin(slot, "Token");
    const QString file = write(QStringLiteral("ac.der"), certs().attribute);
    openOn(slot);
    window->onMenu_Token_ListTokenAttrCerts();
    // The page has to be empty beforehand, so that the single line found later must come from the
    // import.
    ASSERT_TRUE(rows("objectsTreeWidget").empty());
    driven({login, "QImportCertificateDialog: choose fileButton=" + file + "; press okButton"},
           [this] { window->onMenu_ACertificate_ImportAttributesCertificate(); });
    EXPECT_EQ(status(), QStringLiteral("The Certificate is imported successfully."));
    const std::vector<std::string> lines = rows("objectsTreeWidget");
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the label open.
    EXPECT_EQ(lines[0].rfind("Attribute Certificate|", 0), 0u) << lines[0];
}

TEST_F(WindowImportTest, ARefusedImportLeavesTheStatusAndTheListAlone)
{
    tokenWithPin(slot, "Token");
    const QString file = write(QStringLiteral("leaf.der"), certs().leaf);
    // The same DER bytes as in the file, under another label. The import is refused all the same,
    // so a different label does not make it a new certificate.
    fake.AddCertificate(slot, certs().leaf.constData(), size_t(certs().leaf.size()), "Mine");
    openOn(slot);
    window->onMenu_Token_ListTokenObjects();
    const std::vector<std::string> before = rows("objectsTreeWidget");
    child<QLabel>("mainStatusLabel")->clear();
    // The third step closes the failure box. Without it the box would stay open with nothing to
    // answer it.
    driven({login, "QImportCertificateDialog: choose fileButton=" + file + "; press okButton",
            "QMessageDialog: press okButton"},
           [this] { window->onMenu_Object_ImportCertificateOrCertificateChain(); });
    EXPECT_EQ(boxTexts().join('|').toStdString(),
              "Failed to import the Certificate. Certificate already exist (0x80001005).");
    // The text was cleared before the import, so an empty label shows that the failure wrote
    // nothing there.
    EXPECT_EQ(status(), QString());
    EXPECT_EQ(rows("objectsTreeWidget"), before);
    // Pins down the list itself. Comparing before and after alone would also hold if both were
    // empty.
    EXPECT_EQ(before, std::vector<std::string>{"Certificate|Mine|No"});
}

TEST_F(WindowImportTest, ADigitalIdReadsTheObjectsAgainWhateverItsResult)
{
    tokenWithPin(slot, "Token");
    const QString file = digitalIdFile("right");
    openOn(slot);
    window->onMenu_Token_ListTokenObjects();
    ASSERT_TRUE(rows("objectsTreeWidget").empty());
    // Made behind the window's back: only a new listing shows it.
    static CK_BBOOL no = CK_FALSE;
    // The length 4 covers the letters of the label without the terminating zero, as PKCS#11
    // strings are counted and not terminated.
    addObject(slot, CKO_DATA, {{CKA_LABEL, const_cast<char*>("note"), 4}, {CKA_PRIVATE, &no, sizeof no}});
    child<QLabel>("mainStatusLabel")->clear();

    // The PIN is right and only the file's password is wrong, so the import fails after the login
    // has succeeded.
    driven({login,
            "QImportDigitalIDDialog: choose fileButton=" + file + "; type passwordEdit=wrong; press okButton",
            "QMessageDialog: press okButton"},
           [this] { window->onMenu_Object_ImportDigitalID(); });
    EXPECT_EQ(
        boxTexts().join('|').toStdString(),
        "Failed to import the Digital ID. The Digital ID file needs a different password (0x80001016).");
    EXPECT_EQ(status(), QString());
    // The data object was added after the last listing, so seeing it proves that the failed import
    // read the list again.
    EXPECT_EQ(rows("objectsTreeWidget"), std::vector<std::string>{"Data Object|note|No"});

    // The box of the failed attempt has to go, or the check for no boxes below would find it.
    QMessageDialog::clearShownBoxes();
    // No login step this time: the login made for the failed import still holds.
    driven(
        {"QImportDigitalIDDialog: choose fileButton=" + file +
         "; type passwordEdit=right; check customLabelCheckBox; type customLabelEdit=My ID; press okButton"},
        [this] { window->onMenu_Object_ImportDigitalID(); });
    EXPECT_TRUE(boxTexts().isEmpty()) << qPrintable(boxTexts().join('|'));
    EXPECT_EQ(status(), QStringLiteral("The Digital ID is imported successfully."));
    // The key is on the token too but is private, so it is not listed yet. The steps do not check
    // the CA box, and no row for the intermediate CA appears.
    EXPECT_EQ(rows("objectsTreeWidget"),
              (std::vector<std::string>{"Certificate|My ID|No", "Data Object|note|No"}));

    // Show Private Objects, already logged in: the key joins the list.
    driven({}, [this] { window->onMenu_Object_ShowPrivateObjects(); });
    EXPECT_TRUE(window->privateObjectsAreShown());
    // The size 2048 is that of the key generated in digitalIdFile, and the key carries the same
    // custom label as its certificate.
    EXPECT_EQ(rows("objectsTreeWidget"),
              (std::vector<std::string>{"Certificate|My ID|No", "Private Key (2048 bits)|My ID|Yes",
                                        "Data Object|note|No"}));
}

// The token answers the import's first write CKR_USER_NOT_LOGGED_IN: another program ended the
// login. The PIN is asked for again, saying why, and the import goes on: no box, the object made.
TEST_F(WindowImportTest, AnImportWhoseLoginEndedAsksForThePinAgainAndGoesOn)
{
    tokenWithPin(slot, "Token");
    const QString certificate = write(QStringLiteral("leaf.der"), certs().leaf);
    const QString digitalID = digitalIdFile("right");
    // One row for each kind of import: the dialog step, the action that opens the dialog, and the
    // status and list row expected afterwards. The loop body is the same for both.
    const struct
    {
        const char* name;
        QString step;
        std::function<void(MainWindow&)> act;
        QString status;
        std::string row;
    } cases[] = {
        {"certificate", "QImportCertificateDialog: choose fileButton=" + certificate + "; press okButton",
         [](MainWindow& w) { w.onMenu_Object_ImportCertificateOrCertificateChain(); },
         "The Certificate is imported successfully.", "Certificate|Leaf - Intermediate|No"},
        {"digital ID",
         "QImportDigitalIDDialog: choose fileButton=" + digitalID +
             "; type passwordEdit=right; check customLabelCheckBox; type customLabelEdit=My ID; press "
             "okButton",
         [](MainWindow& w) { w.onMenu_Object_ImportDigitalID(); }, "The Digital ID is imported successfully.",
         "Certificate|My ID|No"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        openOn(slot);
        window->onMenu_Token_ListTokenObjects();
        // Logged in directly, so the import starts without a PIN dialog. The login step used below
        // can then only answer the second request for the PIN.
        ASSERT_EQ(
            window->tokenManager()->login(window->mainSessionHandle(), CKU_USER, QStringLiteral("1234")), 0u);
        child<QLabel>("mainStatusLabel")->clear();
        // Refuses the first write with the error a token gives when the login has ended.
        fake.RefuseWrite(1, CKR_USER_NOT_LOGGED_IN);
        // The import dialog comes before the login here, the reverse of the other tests, because
        // the PIN is asked for only once the write is refused. runDriven is called directly since
        // its dump is needed below.
        const DrivenRun run =
            runDriven(dump, window.get(), window->workerObject(), {c.step, login}, [&] { c.act(*window); });
        EXPECT_FALSE(run.guardFired);
        EXPECT_EQ(run.stepsLeft, 0) << qPrintable(run.dump.join('\n'));
        EXPECT_FALSE(run.failed);
        EXPECT_TRUE(boxTexts().isEmpty()) << qPrintable(boxTexts().join('|'));
        // The driver's dump holds the text of the dialogs, so this shows that the user is told why
        // the PIN is asked for again.
        EXPECT_FALSE(run.dump.filter(QStringLiteral("the PIN was changed in another program")).isEmpty())
            << qPrintable(run.dump.join('\n'));
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(rows("objectsTreeWidget"), std::vector<std::string>{c.row});
        // The window goes before the fake is reset, so that it does not work on a module whose
        // tokens have vanished. The reset removes the token, which is then added again for the
        // next case.
        window.reset();
        fake.Reset();
        tokenWithPin(slot, "Token");
    }
}

TEST_F(WindowImportTest, ShowPrivateObjectsNeedsTheLogin)
{
    tokenWithPin(slot, "Token");
    // The key ID is the single byte 0x45. Both halves of the pair share the label, so the rows
    // differ in type and in the private column.
    fake.AddKeyPair(slot, "\x45", 1, "Signing Key");
    openOn(slot);
    window->onMenu_Token_ListTokenObjects();
    const std::vector<std::string> publicRows = rows("objectsTreeWidget");
    ASSERT_EQ(publicRows, std::vector<std::string>{"Public Key (2048 bits)|Signing Key|No"});

    // Cancelling must leave both the switch and the list as they were. Otherwise the window would
    // claim to show private objects without having read them.
    driven({"QLoginDialog: press cancelButton"}, [this] { window->onMenu_Object_ShowPrivateObjects(); });
    EXPECT_FALSE(window->privateObjectsAreShown());
    EXPECT_EQ(rows("objectsTreeWidget"), publicRows);

    // The cancelled attempt left no login behind, so the dialog comes again, this time with the
    // PIN.
    driven({login}, [this] { window->onMenu_Object_ShowPrivateObjects(); });
    EXPECT_TRUE(window->privateObjectsAreShown());
    EXPECT_EQ(rows("objectsTreeWidget"),
              (std::vector<std::string>{"Public Key (2048 bits)|Signing Key|No",
                                        "Private Key (2048 bits)|Signing Key|Yes"}));
}
} // namespace
