// The header's page buttons carry no text: the default theme's pictures tell them
// apart and mark the checked one, in both reading directions and in zedka-shot's pictures.
#include "ChildProcess.h"
#include "MainWindowFixture.h"
#include "Startup.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QRadioButton>
#include <QSettings>
#include <QStyleOptionButton>
#include <QTemporaryDir>

namespace
{
// Ties a button's object name to the stem of its picture files; themeFile adds the folder of the
// reading direction and the state suffix to that stem.
struct PageButton
{
    const char* object;
    const char* file;
};

// The order matters: the pairwise comparison fills its lists by walking this table and later uses
// the same index to name the failing buttons.
const PageButton pageButtons[] = {{"renewalRadioButton", "button_renewal"},
                                  {"selfEnrollRadioButton", "button_selfEnroll"},
                                  {"tokensRadioButton", "button_token"},
                                  {"digitalIDsRadioButton", "button_digital_ids"},
                                  {"preferencesRadioButton", "button_preferences"},
                                  {"tasksRadioButton", "button_tasks"},
                                  {"helpRadioButton", "button_help"}};

// The middle of a 64 x 64 picture lies on its opaque disc, so it reads the same over any background.
QImage middle(const QImage& image, QPoint at = QPoint())
{
    // Cuts x and y from 16 to 47 out of the picture whose corner is at `at`; a grabbed button uses
    // the default corner, a picture of the whole window passes the button's slot. QImage's
    // comparison also looks at the format, so both sides are brought to RGB32 before they are
    // compared.
    return image.copy(QRect(at + QPoint(16, 16), QSize(32, 32))).convertToFormat(QImage::Format_RGB32);
}

// A checked radio button of a group cannot be unchecked by itself.
void uncheck(QRadioButton* button)
{
    // Exclusivity comes back on at the end, so a later setChecked(true) on a sibling again
    // unchecks the button that was checked until then.
    button->setAutoExclusive(false);
    button->setChecked(false);
    button->setAutoExclusive(true);
}

QImage themeFile(const QString& direction, const char* file, const char* state)
{
    // "rtl", "button_token" and "hover" give :/defaulttheme/rtl/buttons/button_token_hover.png.
    const QImage image(QStringLiteral(":/defaulttheme/%1/buttons/%2_%3.png").arg(direction, file, state));
    // A picture that fails to load is null with size 0 x 0. Without this check it would compare
    // equal to the null image grabbed returns for a missing button, and the comparison would pass
    // with nothing to compare.
    EXPECT_EQ(image.size(), QSize(64, 64)) << file << state;
    return image;
}

// Opens the window under the default theme in a chosen reading direction and grabs single buttons
// from it.
class PageButtonsTest : public MainWindowFixture
{
  protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // Every key of the theme's own Theme group is copied as text to "Theme/<key>" in the
        // window's settings. This happens in SetUp, so the values are in place before a test calls
        // openIn.
        QSettings theme(":/defaulttheme/common/theme.ini", QSettings::IniFormat);
        theme.beginGroup("Theme");
        for (const QString& key : theme.childKeys())
            configurationSettings->insert("Theme/" + key, theme.value(key).toString());
        set("System/ThemeFolder", "://defaulttheme/");
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        // The style sheet and the layout direction belong to the application object, which
        // outlives the test, so they are put back for the tests that follow.
        qApp->setStyleSheet(QString());
        qApp->setLayoutDirection(Qt::LeftToRight);
    }
    void openIn(const QString& direction)
    {
        // Both application-wide settings are made before open(), so the window is laid out and
        // drawn with them from its first show.
        qApp->setStyleSheet(themedStyleSheet(direction));
        qApp->setLayoutDirection(direction == QLatin1String("rtl") ? Qt::RightToLeft : Qt::LeftToRight);
        open().show();
    }
    QImage grabbed(const char* object)
    {
        // A missing button gives a null image instead of a crash, and the comparison with the
        // theme file then fails.
        QRadioButton* button = child<QRadioButton>(object);
        return button == nullptr ? QImage() : button->grab().toImage();
    }
};

TEST_F(PageButtonsTest, ThePicturesAreTheDirectionsThemeFilesInEachState)
{
    for (const char* direction : {"ltr", "rtl"})
    {
        SCOPED_TRACE(direction);
        openIn(direction);
        for (const PageButton& b : pageButtons)
        {
            QRadioButton* button = child<QRadioButton>(b.object);
            ASSERT_NE(button, nullptr);
            // The indicator must fill exactly the 64 x 64 square at the button's origin. Only then
            // does the default corner of middle cut the same part from the grabbed button as from
            // the theme file.
            QStyleOptionButton option;
            option.initFrom(button);
            EXPECT_EQ(button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button),
                      QRect(0, 0, 64, 64))
                << b.object;
            // The states are visited in a fixed order: unchecked, unchecked under the mouse,
            // checked. A button that starts out checked would otherwise be drawn with its selected
            // picture in the first two comparisons.
            uncheck(button);
            EXPECT_TRUE(middle(grabbed(b.object)) == middle(themeFile(direction, b.file, "inactive")))
                << b.object;
            // The attribute stands in for a real pointer over the button. It is cleared again
            // before the checked state, so that the hover picture cannot mix with the selected
            // one.
            button->setAttribute(Qt::WA_UnderMouse, true);
            EXPECT_TRUE(middle(grabbed(b.object)) == middle(themeFile(direction, b.file, "hover")))
                << b.object;
            button->setAttribute(Qt::WA_UnderMouse, false);
            button->setChecked(true);
            EXPECT_TRUE(middle(grabbed(b.object)) == middle(themeFile(direction, b.file, "selected")))
                << b.object;
        }
        // The window of one direction is destroyed before the next round opens another under the
        // other style sheet.
        window.reset();
    }
    // The token picture has a direction, so the two folders' files cannot both match.
    EXPECT_FALSE(middle(themeFile("ltr", "button_token", "inactive")) ==
                 middle(themeFile("rtl", "button_token", "inactive")));
}

TEST_F(PageButtonsTest, EveryButtonLooksDifferentAndCheckedStandsOut)
{
    openIn("ltr");
    // Both lists follow the order of pageButtons, one picture for each button.
    QList<QImage> unchecked;
    QList<QImage> checked;
    for (const PageButton& b : pageButtons)
    {
        QRadioButton* button = child<QRadioButton>(b.object);
        ASSERT_NE(button, nullptr);
        button->setChecked(true);
        checked << middle(grabbed(b.object));
        uncheck(button);
        unchecked << middle(grabbed(b.object));
        EXPECT_FALSE(checked.last() == unchecked.last()) << b.object;
    }
    // Each pair is compared once in each state: seven buttons make 21 pairs, so two buttons
    // sharing a picture are named together.
    for (int i = 0; i < unchecked.size(); ++i)
        for (int j = i + 1; j < unchecked.size(); ++j)
        {
            EXPECT_FALSE(unchecked[i] == unchecked[j])
                << pageButtons[i].object << " " << pageButtons[j].object;
            EXPECT_FALSE(checked[i] == checked[j]) << pageButtons[i].object << " " << pageButtons[j].object;
        }
}

TEST_F(PageButtonsTest, OtherRadioButtonsKeepTheSmallIndicator)
{
    openIn("ltr");
    QRadioButton plain("plain");
    // The style sheet takes effect when a widget is polished, which normally happens at its first
    // show. This button is never shown, so it is polished by hand before its indicator is
    // measured.
    plain.ensurePolished();
    QStyleOptionButton option;
    option.initFrom(&plain);
    EXPECT_LT(plain.style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, &plain).width(), 32);
}

// zedka-shot's pictures of the tokens and the digital-IDs pages over the developer tree: every
// button it lists shows its own picture at its slot, and only the shown page's button is checked.
TEST_F(PageButtonsTest, ShotPicturesMarkTheShownPage)
{
    open().show();
    // The slots in the dump are offsets from freeFrame's corner, so that corner's place in the
    // window is measured here and added to each of them below.
    const QPoint header = child<QFrame>("freeFrame")->mapTo(window.get(), QPoint());
    window.reset();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = childEnvironment(false);
    // Under xvfb-run the pictures come from the real display.
    env.insert("QT_QPA_PLATFORM", QGuiApplication::platformName());
    env.insert("DEBUG_KELMO_DEV", "1");
    env.insert("FAKEP11_SLOTS", "0x1:present:Fake Token");
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    process.start(ZEDKA_SHOT,
                  {"--out", dir.filePath("out"), "--dump", "--pages", "tokens,ids", "--lib", FAKEP11_PATH});
    ASSERT_TRUE(process.waitForStarted());
    const ChildResult result = finishChild(process);
    // The exit code means something only after a normal exit, so the kind of exit is checked
    // first.
    ASSERT_EQ(result.exitStatus, QProcess::NormalExit);
    ASSERT_EQ(result.exitCode, 0) << qPrintable(result.err);

    QFile dump(dir.filePath("out/dump.txt"));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    QMap<QString, QPoint> slotOf;
    for (const QString& line : QString::fromUtf8(dump.readAll()).split('\n'))
    {
        // A line "BUTTON", name, "10,20", split at tabs, puts the button at the header's corner
        // plus (10, 20). Lines of another kind or with another number of fields are passed over.
        const QStringList fields = line.split('\t');
        if (fields.size() == 3 && fields[0] == QLatin1String("BUTTON"))
            slotOf[fields[1]] =
                header + QPoint(fields[2].section(',', 0, 0).toInt(), fields[2].section(',', 1).toInt());
    }
    // The developer tree turns six of the seven pages on.
    ASSERT_GE(slotOf.size(), 6);

    struct Shot
    {
        const char* page;
        const char* checked;
    };
    for (const Shot& shot : {Shot{"tokens", "tokensRadioButton"}, Shot{"ids", "digitalIDsRadioButton"}})
    {
        const QImage picture(dir.filePath(QStringLiteral("out/main-%1.png").arg(shot.page)));
        ASSERT_EQ(picture.size(), QSize(800, 600)) << shot.page;
        for (const PageButton& b : pageButtons)
        {
            // A button without a BUTTON line belongs to a page that is switched off, so there is
            // no slot to look at.
            if (!slotOf.contains(b.object))
                continue;
            // The names are compared by content: in the picture of the tokens page only
            // tokensRadioButton is held against its selected file, the others against their
            // inactive ones.
            const char* state = qstrcmp(b.object, shot.checked) == 0 ? "selected" : "inactive";
            EXPECT_TRUE(middle(picture, slotOf[b.object]) == middle(themeFile("ltr", b.file, state)))
                << shot.page << " " << b.object << " " << state;
        }
    }
}
} // namespace
