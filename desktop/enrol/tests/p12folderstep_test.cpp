// The folder step of a software key's file over a worker that holds an issued
// certificate: a chosen folder goes to the worker, a cancel asks before the key is
// thrown away, and a failed file brings its box and the folder dialog again.
#include "DrivenDialogFixture.h"
#include "Features.h"
#include "OpenSslFixtures.h"
#include "P12FolderStep.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

namespace
{
// Drives P12FolderStep through scripted dialogs and checks what it leaves in the worker, on disk
// and in the message boxes. The fixture gives the worker a key and certificate and makes two empty
// folders; each test then runs choose() or again() inside driven(), which plays the listed steps
// in order. Afterwards expectDriven() confirms that the script ran to its end, and the test
// compares the worker's state. A null key or certificate in the worker means it was released.
const char* const discardQuestion =
    "Your certificate was issued, but its private key exists only until it is saved. Without the "
    "PKCS#12 file the certificate cannot be used. Discard it?";

// The using declarations put these members in a public section, so that the tests can plant a key
// and look at what the step did with it.
class KeyHolder : public SelfEnrollFeatures
{
  public:
    using Features::endUserCertificate;
    using Features::folderPath;
    using Features::privateKey;
    using SelfEnrollFeatures::SelfEnrollFeatures;
};

class FolderStepTest : public DrivenDialogFixture
{
  protected:
    void SetUp() override
    {
        DrivenDialogFixture::SetUp();
        start();
        worker = std::make_unique<KeyHolder>(&manager);
        giveKey();
        // The scripts choose these folders by path, so both must exist before a dialog opens.
        for (const char* name : {"one", "two"})
            ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromLatin1(name)));
    }
    // The worker's state after the server issued the certificate.
    void giveKey()
    {
        PKeyPtr key(EVP_RSA_gen(1024));
        // The certificate is made while `key` still owns the key: after release() the pointer is
        // null and get() would pass nothing.
        X509Ptr cert = makeCertificate("Lia Prado", key.get(), nullptr, nullptr, 71, false);
        // release() hands the raw pointers over, so the smart pointers here no longer free them.
        worker->privateKey = key.release();
        worker->endUserCertificate = cert.release();
        worker->setCN(QStringLiteral("Lia Prado"));
    }
    QString folder(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    static QString chooseStep(const QString& folder)
    {
        return QStringLiteral("SelectFolderST: choose fileButton=%1; type newPassword=p12pass9; type "
                              "confirmPassword=p12pass9; press okButton")
            .arg(folder);
    }
    // Call it after each driven() run. Steps left over mean that the dialogs ended before the
    // script did, which the results alone might not show.
    void expectDriven()
    {
        EXPECT_FALSE(guardFired);
        EXPECT_FALSE(driverFailed) << dump.lines().join('\n').toStdString();
        EXPECT_EQ(stepsLeft, 0) << dump.lines().join('\n').toStdString();
    }

    // Each P12FolderStep takes this as a raw pointer. The steps are locals of the test bodies, so
    // they go before the worker does.
    std::unique_ptr<KeyHolder> worker;
};

TEST_F(FolderStepTest, AChosenFolderAndPasswordGoToTheWorker)
{
    P12FolderStep step(worker.get(), QStringLiteral("Lia_Prado.p12"), &window);
    bool chosen = false;
    driven({chooseStep(folder("one"))}, [&] { chosen = step.choose(); });
    expectDriven();
    EXPECT_TRUE(chosen);
    // The worker gets the folder with a closing slash: choosing ".../one" gives ".../one/".
    EXPECT_EQ(worker->folderPath, folder("one") + QLatin1Char('/'));
    EXPECT_EQ(step.password(), QStringLiteral("p12pass9"));
    // After choose() the password stays in the step until this call.
    step.forgetPassword();
    EXPECT_TRUE(step.password().isEmpty());
    EXPECT_TRUE(boxTexts().isEmpty());
}

// Cancel and Escape both ask; No brings the folder dialog back, Yes releases the key.
TEST_F(FolderStepTest, ACancelledFolderAsksBeforeTheKeyIsDiscarded)
{
    // `questions` counts how often the discard question appears, once per cancelled folder dialog.
    // In "cancel, no, cancel, yes" the folder dialog is cancelled twice, so two questions are
    // expected and no folder is chosen.
    const struct
    {
        const char* name;
        QStringList steps;
        bool chosen;
        int questions;
    } cases[] = {
        {"cancel then yes",
         {"SelectFolderST: press cancelButton", "QMessageDialog: press okButton"},
         false,
         1},
        {"escape then yes",
         {"SelectFolderST: key newPassword=Escape", "QMessageDialog: press okButton"},
         false,
         1},
        {"cancel, no, cancel, yes",
         {"SelectFolderST: press cancelButton", "QMessageDialog: press cancelButton",
          "SelectFolderST: press cancelButton", "QMessageDialog: press okButton"},
         false,
         2},
        {"cancel, no, then a folder",
         {"SelectFolderST: press cancelButton", "QMessageDialog: press cancelButton",
          chooseStep(folder("two"))},
         true,
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        QMessageDialog::clearShownBoxes();
        // A Yes in the case before released the key and certificate. The first case uses the pair
        // from SetUp, and each later one needs a new pair.
        if (worker->privateKey == nullptr)
            giveKey();
        P12FolderStep step(worker.get(), QStringLiteral("Lia_Prado.p12"), &window);
        // Starts as the opposite of the expected answer, so the check fails if choose() never ran
        // to its end.
        bool chosen = !c.chosen;
        driven(c.steps, [&] { chosen = step.choose(); });
        expectDriven();
        EXPECT_EQ(chosen, c.chosen);
        QStringList questions;
        for (int i = 0; i < c.questions; ++i)
            questions << QString::fromLatin1(discardQuestion);
        EXPECT_EQ(boxTexts(), questions);
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            EXPECT_EQ(box.kind, int(QMessageDialog::Question));
        // Key and certificate go together: both are null after a discard and both are still held
        // after a folder was chosen.
        EXPECT_EQ(worker->privateKey == nullptr, !c.chosen);
        EXPECT_EQ(worker->endUserCertificate == nullptr, !c.chosen);
        if (c.chosen)
        {
            EXPECT_EQ(worker->folderPath, folder("two") + QLatin1Char('/'));
        }
    }
}

TEST_F(FolderStepTest, AFailedFileShowsItsBoxThenTheWorkerStoresIntoTheNewFolder)
{
    P12FolderStep step(worker.get(), QStringLiteral("Lia_Prado.p12"), &window);
    // Must exist before driven(), as the signal comes while again() is still running.
    QSignalSpy closed(worker.get(), &Features::closeThatWindow);
    bool again = false;
    // The first step closes the error box; only then does the folder dialog take the new folder.
    driven({"QMessageDialog: press okButton", chooseStep(folder("two"))},
           [&] { again = step.again(QStringLiteral("Error in OpenSSL Library")); });
    expectDriven();
    EXPECT_TRUE(again);
    ASSERT_EQ(QMessageDialog::shownBoxes().size(), 1);
    EXPECT_EQ(QMessageDialog::shownBoxes().at(0).kind, int(QMessageDialog::Error));
    EXPECT_EQ(QMessageDialog::shownBoxes().at(0).text, QStringLiteral("Error in OpenSSL Library"));
    // The worker lives in this thread here: the store ran inside again().
    EXPECT_TRUE(QFileInfo(folder("two") + QStringLiteral("/Lia_Prado.p12")).isFile());
    // A finished store closes once and releases the key. The step has also dropped the password by
    // then, with no forgetPassword() call as after choose().
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(worker->privateKey, nullptr);
    EXPECT_TRUE(step.password().isEmpty());
}

TEST_F(FolderStepTest, AFailedFileThenADiscardEndsWithoutAFile)
{
    P12FolderStep step(worker.get(), QStringLiteral("Lia_Prado.p12"), &window);
    // Starts true so that only a real false from again() passes.
    bool again = true;
    driven({"QMessageDialog: press okButton", "SelectFolderST: press cancelButton",
            "QMessageDialog: press okButton"},
           [&] { again = step.again(QStringLiteral("Error in OpenSSL Library")); });
    expectDriven();
    EXPECT_FALSE(again);
    // The order matters: the failure is shown first, and the question comes only after the folder
    // dialog was cancelled.
    EXPECT_EQ(boxTexts(), QStringList({"Error in OpenSSL Library", discardQuestion}));
    EXPECT_EQ(worker->privateKey, nullptr);
    EXPECT_TRUE(QDir(folder("two")).isEmpty());
}
} // namespace
