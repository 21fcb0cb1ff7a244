// A digital ID with its CA through the import dialog into the Java Card v2 demo
// token, over the real token library, pcscd and the emulator.
#include "DrivenRun.h"
#include "Features.h"
#include "FileDialogs.h"
#include "PcscDigitalId.h"
#include "WindowPcscFixture.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace mainwindow_import_pcsc_test
{

namespace
{
// Slot ID of the demo token. The tree lookup and the object counts both use it, so the window and
// the checks work on the same token.
const CK_SLOT_ID demoSlot = 0xcd01;

class ImportPcsc : public WindowPcsc
{
  protected:
    void TearDown() override
    {
        // The answers are held behind static calls and would outlive this test, so they are
        // dropped here for whichever test runs next.
        FileDialogs::clearAnswers();
        WindowPcsc::TearDown();
    }
};

TEST_F(ImportPcsc, ADigitalIdWithItsCaLandsWithTheCertificatesIdAndTheCaObject)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
    ASSERT_NO_FATAL_FAILURE(open({"Menus/DigitalIDsMenu", "Actions/ListTokenObjectsAction",
                                  "Actions/ImportDigitalIDAction", "Actions/ShowPrivateObjectsAction"}));
    window->show();
    auto* tree = window->findChild<QTreeWidget*>("tokensTreeWidget");
    QTreeWidgetItem* demo = nullptr;
    // Each top-level row carries its slot ID under Qt::UserRole in column 0. With no match the
    // pointer stays null, and the assertion after the loop stops the test before the pointer is
    // used.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == demoSlot)
            demo = tree->topLevelItem(i);
    ASSERT_NE(demo, nullptr);
    tree->setCurrentItem(demo);
    window->onMenu_Token_ListTokenObjects();

    // The files, made now: a CA and a user's key and certificate with it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EVP_PKEY* caKey = EVP_RSA_gen(2048);
    EVP_PKEY* userKey = EVP_RSA_gen(1024);
    // The CA is given no issuer and its own key to sign with, while the user's certificate names
    // the CA and is signed with the CA's key.
    X509* ca = certificate("Road CA", caKey, nullptr, caKey, 1);
    X509* user = certificate("Road User", userKey, ca, caKey, 2);
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The chain gets a copy because sk_X509_pop_free frees what it holds. Pushing the CA itself
    // would free it twice, there and in the X509_free below.
    sk_X509_push(chain, X509_dup(ca));
    PKCS12* p12 = PKCS12_create("road-pw", "Road User", userKey, user, chain, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    // With a null output pointer i2d_PKCS12 allocates the buffer itself, which is why it is
    // released with OPENSSL_free.
    const int length = i2d_PKCS12(p12, &der);
    const QString file = dir.filePath(QStringLiteral("user.p12"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(der), length);
    out.close();
    OPENSSL_free(der);
    PKCS12_free(p12);
    sk_X509_pop_free(chain, X509_free);
    // The ID is derived from the key, so this must come before the key is freed. The counts at the
    // end search for the imported objects by it.
    const QByteArray id = pkcs11Id(userKey);
    X509_free(user);
    X509_free(ca);
    EVP_PKEY_free(userKey);
    EVP_PKEY_free(caKey);

    FileDialogs::setAnswersOnly(true);
    DumpFile dump;
    // The login comes first, then the import dialog. The password must be the one given to
    // PKCS12_create, and the checked CA box is what the last count depends on.
    const DrivenRun run = runDriven(
        dump, window.get(), window->workerObject(),
        {QStringLiteral("QLoginDialog: type PINEdit=1234; press okButton"),
         "QImportDigitalIDDialog: choose fileButton=" + file +
             "; type passwordEdit=road-pw; check customLabelCheckBox; type customLabelEdit=My Road ID; check "
             "importCACheckBox; press okButton"},
        [this] { window->onMenu_Object_ImportDigitalID(); }, 120);
    EXPECT_FALSE(run.guardFired);
    EXPECT_EQ(run.stepsLeft, 0);
    const QString lines = dump.lines().join('\n');
    EXPECT_TRUE(lines.contains("RESULT\tQImportDigitalIDDialog\t1")) << qPrintable(lines);

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const QByteArray label("My Road ID");
    // The CA's label is its subject and its issuer joined by a dash. It is self-signed, so the
    // same name stands on both sides.
    const QByteArray caLabel("Road CA - Road CA");
    // Asking for exactly one match catches a missing key as well as one written twice. The
    // attributes point at the locals above, which therefore have to live through the call.
    EXPECT_EQ(
        countObjects(demoSlot, {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_ID, const_cast<char*>(id.constData()), CK_ULONG(id.size())},
                                {CKA_LABEL, const_cast<char*>(label.constData()), CK_ULONG(label.size())}}),
        1);
    // The certificate must carry the same ID as the private key, since that shared CKA_ID is how
    // PKCS#11 programs pair the two.
    EXPECT_EQ(
        countObjects(demoSlot, {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                {CKA_ID, const_cast<char*>(id.constData()), CK_ULONG(id.size())},
                                {CKA_LABEL, const_cast<char*>(label.constData()), CK_ULONG(label.size())}}),
        1);
    // The CA is searched by class and label alone, because the user's key ID does not belong to
    // it.
    EXPECT_EQ(countObjects(demoSlot,
                           {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                            {CKA_LABEL, const_cast<char*>(caLabel.constData()), CK_ULONG(caLabel.size())}}),
              1);
}
} // namespace

} // namespace mainwindow_import_pcsc_test
