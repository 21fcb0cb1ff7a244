// The version information dialog: product values from a registry of the test's own,
// the libraries found in folders of its own, and the UTF-16 report.
#include "BuildVersion.h"
#include "Configuration.h"
#include "FileDialogs.h"
#include "ProductRegistry.h"
#include "QMessageDialog.h"
#include "token/QVersionInfoDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Fixture that keeps each test away from the user's own files: the registry, the library folders
// and the saved reports live in temporary folders of the test. The library paths, the queued file
// dialog answers and the list of shown boxes are shared state outside the fixture, so SetUp()
// clears or replaces them and TearDown() puts them back.
class VersionInfoDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(libs.isValid());
        ASSERT_TRUE(out.isValid());
        homeVariable = std::make_unique<ScopedDunvaleHome>(home.path());
        // Both folders must exist before installLibrary() runs, since opening a QFile for writing
        // creates the file but not its folder.
        QDir().mkpath(libs.filePath("lib"));
        QDir().mkpath(libs.filePath("lib64"));
        // The old paths are kept before the next lines overwrite them; TearDown() writes them
        // back.
        savedLib = libPath;
        savedLib64 = lib64Path;
        libPath = libs.filePath("lib") + QLatin1Char('/');
        lib64Path = libs.filePath("lib64") + QLatin1Char('/');
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        libPath = savedLib;
        lib64Path = savedLib64;
        FileDialogs::clearAnswers();
        QMessageDialog::clearShownBoxes();
        // Ended while the folder it was given still exists. The members would go in the same order
        // by themselves, as homeVariable is declared after home.
        homeVariable.reset();
    }

    // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
    // calling test runs on.
    void writeRegistry(const QByteArray& values) { ASSERT_TRUE(writeProductRegistry(home.path(), values)); }

    // A library file named `versioned` in `folder` with `name` linking to it.
    void installLibrary(const char* folder, const char* name, const char* versioned)
    {
        // The file is left empty, so a version the dialog shows for it can come only from the file
        // names.
        QFile file(libs.filePath(QStringLiteral("%1/%2").arg(folder, versioned)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        // The link's target is a bare name and so resolves in the link's own folder:
        // lib64/libdunvalep11.so.3 leads to lib64/libdunvalep11.so.3.0.0.
        ASSERT_TRUE(QFile::link(QString::fromLatin1(versioned),
                                libs.filePath(QStringLiteral("%1/%2").arg(folder, name))));
    }

    // Looks through the children at every depth by object name. The result is null when no child
    // has both that name and the type T.
    template <typename T> static T* child(QDialog& dialog, const char* name)
    {
        return dialog.findChild<T*>(QString::fromLatin1(name));
    }

    // Runs the dialog, pressing `button` once it waits; its result.
    int runPressing(QVersionInfoDialog& dialog, const char* button)
    {
        // Queued before exec(), which blocks: the click happens on the first turn of the dialog's
        // own loop. With the dialog as context, the call is dropped if the dialog goes first.
        QTimer::singleShot(0, &dialog, [&dialog, button] { child<QPushButton>(dialog, button)->click(); });
        // Never hangs: a dialog still open after a minute ends with 7.
        QTimer::singleShot(60000, &dialog, [&dialog] { dialog.done(7); });
        // The tests expect 0 or 1 here, so a 7 from the time limit cannot pass for either.
        return dialog.exec();
    }

    QWidget window;
    QTemporaryDir home;
    QTemporaryDir libs;
    QTemporaryDir out;
    std::unique_ptr<ScopedDunvaleHome> homeVariable;
    QString savedLib;
    QString savedLib64;
};

// Every line ends with a newline, so that a test can append further values directly behind it.
const QByteArray product =
    "\"ProductName\"=\"Morvane\"\n\"ProductVersion\"=\"3.0.0\"\n\"ProductBuild\"=\"1\"\n";

// The label joins the distributor, a dot and the version with at least three digits. The
// registry's dword is hexadecimal: 00000007 gives 007, while 000004d2 is 1234 and keeps its four
// digits. A missing version counts as 0, and a missing distributor leaves nothing before the dot.
TEST_F(VersionInfoDialogTest, DistributionPadsItsVersionToThreeDigits)
{
    const struct
    {
        QByteArray values;
        const char* text;
    } cases[] = {
        {"\"ProductDistributor\"=\"Dunvale\"\n\"ProductDistributorVersion\"=dword:00000007\n", "Dunvale.007"},
        {"\"ProductDistributor\"=\"Dunvale\"\n\"ProductDistributorVersion\"=dword:000004d2\n",
         "Dunvale.1234"},
        {"\"ProductDistributor\"=\"Dunvale\"\n", "Dunvale.000"},
        {"", ".000"},
    };
    for (const auto& c : cases)
    {
        writeRegistry(product + c.values);
        // Built anew for each case after its registry is written. The labels are read without
        // exec(), so the constructor has to fill them.
        QVersionInfoDialog dialog(&window);
        EXPECT_EQ(child<QLabel>(dialog, "productDistribution")->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(child<QLabel>(dialog, "productName")->text(), QStringLiteral("Morvane"));
        EXPECT_EQ(child<QLabel>(dialog, "productVersion")->text(), QStringLiteral("3.0.0"));
        EXPECT_EQ(child<QLabel>(dialog, "productBuild")->text(), QStringLiteral("1"));
    }
}

// One library lies in lib64 and the other in lib, yet both get a row, with the program last.
// Libraries that were not installed get none. The name column drops the link's final .3, and the
// version is what follows .so. in the versioned name, here 3.0.0 and 3.5.1.
TEST_F(VersionInfoDialogTest, RowsForFoundLibrariesThenTheProgram)
{
    writeRegistry(product);
    installLibrary("lib64", "libdunvalep11.so.3", "libdunvalep11.so.3.0.0");
    installLibrary("lib", "libdunvaledlg.so.3", "libdunvaledlg.so.3.5.1");
    QVersionInfoDialog dialog(&window);
    auto* tree = child<QTreeWidget>(dialog, "installedFilesTreeWidget");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("Description"));
    EXPECT_EQ(tree->headerItem()->text(2), QStringLiteral("File Version"));
    // Each row becomes one string, so a single comparison checks the number of rows, their order
    // and the three columns.
    QStringList rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        rows << QStringList{tree->topLevelItem(i)->text(0), tree->topLevelItem(i)->text(1),
                            tree->topLevelItem(i)->text(2)}
                    .join(QLatin1Char('|'));
    // The program's row names the running executable, which is the test binary here, so the name
    // is asked for at run time.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_EQ(rows, QStringList({"PKCS #11 Cryptoki Library|libdunvalep11.so|3.0.0",
                                 "Common dialogs|libdunvaledlg.so|3.5.1",
                                 "Morvane IC|" + program + "|" + QString::fromLatin1(buildVersion())}));
    EXPECT_TRUE(tree->topLevelItem(0)->font(1).bold());
    EXPECT_EQ(tree->topLevelItem(0)->font(1).pixelSize(), 13);
}

TEST_F(VersionInfoDialogTest, TheReportIsUtf16WithEveryLibraryAndNoEndAfterTheLastLine)
{
    writeRegistry(product +
                  "\"ProductDistributor\"=\"Dunvale\"\n\"ProductDistributorVersion\"=dword:00000001\n");
    // Only this library is installed; the other three must still appear in the report, as not
    // installed.
    installLibrary("lib", "libdunvalep11.so.3", "libdunvalep11.so.3.0.0");
    defaultFileDialogFolder = out.path();
    QVersionInfoDialog dialog(&window);
    // The chosen name has no extension, while the file read below is ver.txt: saving has to add
    // the suffix.
    FileDialogs::setNextFileName(out.filePath("ver"));
    EXPECT_EQ(runPressing(dialog, "saveButton"), 1);
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Save Version information"));
    EXPECT_EQ(FileDialogs::lastFolder(), out.path());
    EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Text File (*.txt)"));
    QFile file(out.filePath("ver.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The first two bytes are the little-endian byte order mark, the other four a carriage return
    // and a line feed in UTF-16. The length 6 is given because the literal holds zero bytes, at
    // the first of which QByteArray would otherwise stop.
    ASSERT_TRUE(bytes.startsWith(QByteArray("\xff\xfe\x0d\x00\x0a\x00", 6))) << bytes.left(8).toHex().data();
    const QString text = QTextCodec::codecForName("UTF-16LE")->toUnicode(bytes.mid(2));
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // An installed library is listed without the final .3, a missing one with it. The platform
    // name offscreen is fixed in the text, so the test has to run on Qt's offscreen platform.
    const QString expected =
        QStringLiteral("\r\nProduct Name: Morvane\r\nProduct Version: 3.0.0\r\nProduct Build: 1\r\n"
                       "Product Distribution: Dunvale.001\r\n\r\n"
                       "libdunvalejc.so.3: not installed\r\nlibdunvalep11.so: 3.0.0\r\n"
                       "libdunvaledlglib.so.3: not installed\r\nlibdunvaledlg.so.3: not installed\r\n") +
        program + QStringLiteral(": ") + QString::fromLatin1(buildVersion()) +
        QStringLiteral("\r\n\r\nOperating system: ") + QSysInfo::prettyProductName() +
        QStringLiteral(", offscreen\r\nApplication was built in ") + QSysInfo::buildCpuArchitecture() +
        QStringLiteral(" architecture and is currently running in ") + QSysInfo::currentCpuArchitecture() +
        QStringLiteral(" architecture");
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

TEST_F(VersionInfoDialogTest, ACancelledChoiceKeepsItOpenAndCloseGivesZero)
{
    writeRegistry(product);
    QVersionInfoDialog dialog(&window);
    bool openAfterCancel = false;
    QTimer::singleShot(0, &dialog,
                       [&]
                       {
                           FileDialogs::setNextFileName(QString());
                           child<QPushButton>(dialog, "saveButton")->click();
                           // Noted while the dialog's loop still runs, since after exec() the
                           // dialog is closed in any case. The flag starts as false, so it also
                           // fails the test if this step is never reached.
                           openAfterCancel = dialog.isVisible();
                           child<QPushButton>(dialog, "cancelButton")->click();
                       });
    QTimer::singleShot(60000, &dialog, [&dialog] { dialog.done(7); });
    EXPECT_EQ(dialog.exec(), 0);
    EXPECT_TRUE(openAfterCancel);
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Save Version information"));
}

// Covers two ways to fail. On Linux /dev/full opens normally but refuses written data as a full
// disk would; the second name lies in a folder that does not exist, so the file cannot be opened.
// Both must end in the same single box and the result 0.
TEST_F(VersionInfoDialogTest, AReportThatCannotBeWrittenWholeShowsTheBoxAndGivesZero)
{
    writeRegistry(product);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), out.filePath("full.txt")));
    for (const QString& name : {out.filePath("full.txt"), out.filePath("missing/ver.txt")})
    {
        // Cleared on each pass, so that the count of one below concerns this file name alone.
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(1);
        QVersionInfoDialog dialog(&window);
        FileDialogs::setNextFileName(name);
        EXPECT_EQ(runPressing(dialog, "saveButton"), 0) << qPrintable(name);
        const auto boxes = QMessageDialog::shownBoxes();
        ASSERT_EQ(boxes.size(), 1) << qPrintable(name);
        EXPECT_EQ(boxes.at(0).kind, int(QMessageDialog::Error));
        EXPECT_EQ(boxes.at(0).text, QStringLiteral("Failed to save (0xffffffff)."));
    }
}
} // namespace
