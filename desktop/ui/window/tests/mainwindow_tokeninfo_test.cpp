// The window's token information and version information actions: which token the
// dialog shows, and the status texts that reach the status line.
#include "FileDialogs.h"
#include "PagesFixture.h"
#include "token/QShowTokenInfoDialog.h"
#include "token/QVersionInfoDialog.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace
{
// Each test opens the window on fake tokens and calls a menu slot that shows a dialog and returns
// after it is closed. whileOpen queues a callback first, lets the slot block in the dialog's event
// loop, and from there the callback works the dialog's own widgets and closes it. What remains
// afterwards, the status label and any saved file, is then compared with the expected text.
class TokenInfoActionTest : public PagesFixture
{
  protected:
    // Runs `action` once the dialog of class T is open over the window, then the slot.
    template <typename T> void whileOpen(void (MainWindow::*slot)(), std::function<void(T*)> action)
    {
        bool seen = false;
        // The zero timer cannot fire before an event loop runs, so the callback first gets its
        // turn inside the loop of the dialog that the slot opens. The action has to close the
        // dialog, otherwise the slot does not return. Capturing locals by reference works because
        // this function is still on the stack at that point.
        QTimer::singleShot(0, window.get(),
                           [&]
                           {
                               T* dialog = window->findChild<T*>();
                               ASSERT_NE(dialog, nullptr);
                               seen = true;
                               action(dialog);
                           });
        (window.get()->*slot)();
        // A failed ASSERT in the callback leaves only the callback, so this check also reports a
        // slot that returned without the callback having found its dialog.
        EXPECT_TRUE(seen);
    }
    QString status() { return child<QLabel>("mainStatusLabel")->text(); }
};

TEST_F(TokenInfoActionTest, TheDialogShowsTheSelectedTokenAndItsCopyReachesTheStatusLine)
{
    addToken(0x1, 0x40D, "First");
    addToken(0x2, 0x40D, "Second");
    openRead();
    // The second token is selected, so a dialog that took the first one would show "First" in the
    // label check.
    selectSlot(0x2);
    QString label;
    whileOpen<QShowTokenInfoDialog>(
        &MainWindow::onMenu_Token_ShowTokenInformation,
        [&](QShowTokenInfoDialog* dialog)
        {
            auto* tree = dialog->findChild<QTreeWidget*>();
            label = tree->topLevelItem(0)->text(1);
            for (QAction* a : tree->actions())
                if (a->text() == QStringLiteral("&Copy all"))
                    a->trigger();
            dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        });
    EXPECT_EQ(label, QStringLiteral("Second"));
    EXPECT_EQ(status(), QStringLiteral("The entire information was copied."));
}

TEST_F(TokenInfoActionTest, VersionInformationSavedShowsTheDumpedStatusOnlyThen)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    openRead();
    FileDialogs::clearAnswers();
    FileDialogs::setAnswersOnly(true);
    whileOpen<QVersionInfoDialog>(
        &MainWindow::onMenu_Help_VersionInfo, [](QVersionInfoDialog* dialog)
        { dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click(); });
    // After a cancel the success text must be absent. This also keeps the later equality check
    // from passing on a text left over from this first run.
    EXPECT_NE(status(), QStringLiteral("Information about morvane were dumped successfully."));

    // The answer has no extension; the file is expected as ver.txt, so the suffix is added on the
    // way to the disk.
    FileDialogs::setNextFileName(out.filePath("ver"));
    whileOpen<QVersionInfoDialog>(&MainWindow::onMenu_Help_VersionInfo,
                                  [](QVersionInfoDialog* dialog) {
                                      dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
                                  });
    EXPECT_EQ(status(), QStringLiteral("Information about morvane were dumped successfully."));
    EXPECT_TRUE(QFile::exists(out.filePath("ver.txt")));
    FileDialogs::clearAnswers();
}
} // namespace
