// The dialog kit: the overlay base, the message box and the wait dialog.
#include "FileDialogs.h"
#include "QBaseDialog.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "QWaitDialog.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// A bare QBaseDialog with noReposition set in its constructor, thus before any show, so a test can
// set a dialog that covers its parent against one that keeps its own place.
class TestDialog : public QBaseDialog
{
  public:
    explicit TestDialog(QWidget* parent, bool keep = false) : QBaseDialog(parent) { noReposition = keep; }
};

// Runs `action` on the first turn of the event loop that exec() starts.
void whenRunning(std::function<void()> action)
{
    // The zero timer only queues the action, so a test calls this before exec(). The lambdas
    // capture the test's locals by reference; exec() returns in the same scope, so the locals
    // outlive them.
    QTimer::singleShot(0, std::move(action));
}

template <typename T> T* child(QWidget* dialog, const char* name)
{
    // The search goes through all depths and matches type and object name. The check is an EXPECT
    // because an ASSERT returns from its function without a value and does not compile in one that
    // returns a pointer.
    T* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST(BaseDialogTest, ShownOverItsParentTakesTheWholeParent)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    TestDialog dialog(&window);
    // The size and place given here must be gone after show(): the dialog takes its parent's 800
    // by 600 from the origin.
    dialog.resize(300, 200);
    dialog.move(17, 9);
    dialog.show();
    EXPECT_EQ(dialog.geometry(), QRect(0, 0, 800, 600));
    // The mask leaves out the other window flags, so this holds whatever else Qt has set on the
    // dialog.
    EXPECT_EQ(dialog.windowFlags() & (Qt::SubWindow | Qt::FramelessWindowHint),
              Qt::SubWindow | Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_TranslucentBackground));

    // A dialog over a dialog covers that dialog, which is itself as large as the window, so the
    // nested one also ends at 800 by 600.
    TestDialog inner(&dialog);
    inner.resize(100, 30);
    inner.show();
    EXPECT_EQ(inner.geometry(), QRect(0, 0, 800, 600));

    window.resize(640, 480);
    // The parent's new size is looked for after a fresh show, so the dialog measures its parent
    // again and does not reuse the first 800 by 600.
    dialog.hide();
    dialog.show();
    EXPECT_EQ(dialog.geometry(), QRect(0, 0, 640, 480));
}

TEST(BaseDialogTest, WithoutParentOrWithNoRepositionKeepsItsGeometry)
{
    TestDialog alone(nullptr);
    alone.resize(321, 123);
    alone.show();
    EXPECT_EQ(alone.size(), QSize(321, 123));

    QWidget window;
    window.resize(800, 600);
    window.show();
    // With a parent but with noReposition set, the rectangle given before show() has to survive it
    // unchanged.
    TestDialog kept(&window, true);
    kept.setGeometry(10, 20, 300, 200);
    kept.show();
    EXPECT_EQ(kept.geometry(), QRect(10, 20, 300, 200));
}

TEST(BaseDialogTest, CloseHidesWithoutRejecting)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    TestDialog dialog(&window);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy finished(&dialog, &QDialog::finished);
    whenRunning(
        [&]
        {
            // QDialog::exec() resets the result to 0 when it starts, so the 7 is set from inside
            // the loop. Getting 7 back shows that close() left the result alone; QDialog's own
            // close goes through reject() and would give 0.
            dialog.setResult(7);
            dialog.close();
        });
    EXPECT_EQ(dialog.exec(), 7);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(rejected.count(), 0);
    EXPECT_EQ(finished.count(), 0);
}

TEST(BaseDialogTest, PaintsTheWholeAreaWhiteAtAlpha243)
{
    QWidget window;
    window.resize(200, 100);
    window.show();
    TestDialog dialog(&window);
    dialog.show();
    ASSERT_EQ(dialog.size(), QSize(200, 100));
    // Two opposite corners of the 200 by 100 dialog. The pixels read are the regions' centres, (4,
    // 4) and (194, 94).
    for (const QRegion& exposed : {QRegion(0, 0, 10, 10), QRegion(190, 90, 10, 10)})
    {
        QImage image(dialog.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // The target offset equals the region's top left corner, so a pixel has the same
        // coordinates in image and dialog. The empty flags leave out children and the window
        // background: what lands on the transparent image is the dialog's own painting, and its
        // alpha can be read directly.
        dialog.render(&image, exposed.boundingRect().topLeft(), exposed, QWidget::RenderFlags());
        // The dialog paints all of itself; render() clips to the region asked for.
        const QPoint inside = exposed.boundingRect().center();
        EXPECT_EQ(QColor::fromRgba(image.pixel(inside)), QColor(255, 255, 255, 243));
    }
}

// Renders the widget's own painting without its children, so an opaque pixel under a child was
// painted by the dialog itself. An empty region stands for the whole widget.
QColor renderedAt(QWidget* widget, QPoint point)
{
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return QColor::fromRgba(image.pixel(point));
}

// Over the window the content stands on opaque white, the veil around it stays faint; a
// dialog opened over another veils it lightly, so the user still sees what the box belongs to.
TEST(BaseDialogTest, ContentIsOpaqueAndADialogUnderABoxStaysVisible)
{
    QWidget window;
    window.resize(200, 100);
    window.show();
    TestDialog dialog(&window);
    auto* content = new QWidget(&dialog);
    // The content spans x 50 to 149 and y 25 to 74, so (100, 50) lies on it and (5, 5) on the veil
    // around it.
    content->setGeometry(50, 25, 100, 50);
    dialog.show();
    EXPECT_EQ(renderedAt(&dialog, QPoint(100, 50)), QColor(255, 255, 255, 255));
    EXPECT_EQ(renderedAt(&dialog, QPoint(5, 5)), QColor(255, 255, 255, 243));

    TestDialog box(&dialog);
    auto* boxContent = new QWidget(&box);
    boxContent->setGeometry(80, 40, 40, 20);
    box.show();
    // The box's content is not the lower dialog's: the lower one keeps its own opaque area only.
    EXPECT_EQ(renderedAt(&dialog, QPoint(5, 5)).alpha(), 243);
    // The point (60, 30) is beside the box's content, which starts at (80, 40), yet over the lower
    // dialog's content. The veil there must be fainter than the 243 used over a plain window, but
    // still present.
    const QColor besideTheBox = renderedAt(&box, QPoint(60, 30));
    EXPECT_LT(besideTheBox.alpha(), 230);
    EXPECT_GT(besideTheBox.alpha(), 0);
    EXPECT_EQ(renderedAt(&box, QPoint(100, 50)), QColor(255, 255, 255, 255));
}

// What a message box of one kind must look like; the two flags say which buttons are there besides
// the OK button.
struct KindCase
{
    int kind;
    const char* title;
    const char* ok;
    bool cancelShown;
    bool saveShown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KindCase; otherwise a failing case is printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << "kind " << c.kind;
}

class MessageKindTest : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(MessageKindTest, ButtonsAndTitleFollowTheKind)
{
    const KindCase& c = GetParam();
    QWidget window;
    window.resize(800, 600);
    QMessageDialog dialog(QStringLiteral("line one\nline <b>two</b>"), c.kind, nullptr, &window);
    // Nothing has been shown yet: the box already has its parent's size when its constructor
    // returns.
    EXPECT_EQ(dialog.size(), QSize(800, 600));
    EXPECT_EQ(child<QLabel>(&dialog, "titleLabel")->text(), QString::fromLatin1(c.title));
    EXPECT_EQ(child<QPushButton>(&dialog, "okButton")->text(), QString::fromLatin1(c.ok));
    // The dialog is not on screen, so isVisible() would be false for every button. isVisibleTo()
    // tells whether the button would show once the dialog does.
    EXPECT_EQ(child<QPushButton>(&dialog, "cancelButton")->isVisibleTo(&dialog), c.cancelShown);
    EXPECT_EQ(child<QPushButton>(&dialog, "saveButton")->isVisibleTo(&dialog), c.saveShown);
    auto* message = child<QTextEdit>(&dialog, "message");
    // The tags come back as typed, so the message is taken as plain text and markup in it is not
    // interpreted.
    EXPECT_EQ(message->toPlainText(), QStringLiteral("line one\nline <b>two</b>"));
    EXPECT_TRUE(message->isReadOnly());
    // Of the four kinds tested, only the error text can take the focus, and then by a click, not
    // by Tab.
    EXPECT_EQ(message->focusPolicy(), c.kind == 2 ? Qt::ClickFocus : Qt::NoFocus);
    EXPECT_EQ(child<QFrame>(&dialog, "dialogMainFrame")->maximumWidth(), 340);
    // The buttons' row draws no frame of its own around them.
    for (const char* holder : {"frame", "frame_2"})
        EXPECT_EQ(child<QFrame>(&dialog, holder)->frameWidth(), 0) << holder;
}

INSTANTIATE_TEST_SUITE_P(Kinds, MessageKindTest,
                         ::testing::Values(KindCase{0, "Information", "Close", false, false},
                                           KindCase{1, "Question", "Yes", true, false},
                                           KindCase{2, "Error", "Close", false, true},
                                           KindCase{5, "Information", "OK", true, true}));

TEST(MessageDialogTest, QuestionAnswersYesNoAndEscape)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    struct Row
    {
        const char* button;
        int result;
    };
    // A null button stands for the Escape key, which must answer a question just as its cancel
    // button does, with 0.
    for (const Row& row : {Row{"okButton", 1}, Row{"cancelButton", 0}, Row{nullptr, 0}})
    {
        QMessageDialog dialog(QStringLiteral("Delete?"), 1, nullptr, &window);
        whenRunning(
            [&]
            {
                if (row.button != nullptr)
                    child<QPushButton>(&dialog, row.button)->click();
                else
                    QTest::keyClick(&dialog, Qt::Key_Escape);
            });
        EXPECT_EQ(dialog.exec(), row.result) << (row.button ? row.button : "Escape");
    }
}

TEST(MessageDialogTest, AnySlotEventClosesAQuestionWithNo)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    QPKCSManager manager;
    // The slot number changes along with the status, 77, 93 and 109, so the answer depends on
    // neither of them: the question ends with 0 each time.
    for (int status : {0, 0x10, 0x20})
    {
        QMessageDialog dialog(QStringLiteral("Wipe?"), 1, &manager, &window);
        dialog.setResult(1);
        whenRunning([&] { emit manager.slotsChanged(CK_ULONG(77 + status), status); });
        EXPECT_EQ(dialog.exec(), 0) << status;
    }
    // Without the manager the dialog does not listen.
    QMessageDialog deaf(QStringLiteral("Wipe?"), 1, nullptr, &window);
    whenRunning(
        [&]
        {
            // The event comes before the click, and the answer must still be the click's 1, where
            // the listening boxes above ended with 0.
            emit manager.slotsChanged(1, 0);
            child<QPushButton>(&deaf, "okButton")->click();
        });
    EXPECT_EQ(deaf.exec(), 1);
}

TEST(MessageDialogTest, StaticBoxesTakeQueuedAnswersAndRecordKindAndText)
{
    // Answers and recorded boxes are static and outlive a test, so the list is emptied before and
    // after use.
    QMessageDialog::clearShownBoxes();
    // One answer is queued for each of the four boxes below, the information and error ones
    // included. They are used in order: Q1 gets 1 and Q2 gets 0.
    QMessageDialog::setNextAnswer(1);
    QMessageDialog::setNextAnswer(0);
    QMessageDialog::setNextAnswer(0);
    QMessageDialog::setNextAnswer(0);
    EXPECT_EQ(QMessageDialog::showQuestion(QStringLiteral("Q1"), nullptr, nullptr), 1);
    EXPECT_EQ(QMessageDialog::showQuestion(QStringLiteral("Q2"), nullptr, nullptr), 0);
    QMessageDialog::showInformation(QStringLiteral("I"), nullptr, nullptr);
    QMessageDialog::showError(QStringLiteral("E"), nullptr, nullptr);
    const auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 4);
    EXPECT_EQ(boxes[0].kind, 1);
    EXPECT_EQ(boxes[1].text, QStringLiteral("Q2"));
    EXPECT_EQ(boxes[2].kind, 0);
    EXPECT_EQ(boxes[3].kind, 2);
    EXPECT_EQ(boxes[3].text, QStringLiteral("E"));
    QMessageDialog::clearShownBoxes();
}

// A file name picked in the save dialog and the name expected on disk. An empty `chosen` is passed
// on as a null string, the user's cancel.
struct SaveCase
{
    const char* chosen;
    const char* written; // null: nothing written
};

void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << (*c.chosen ? c.chosen : "cancelled");
}

class SaveToFileTest : public ::testing::TestWithParam<SaveCase>
{
};

TEST_P(SaveToFileTest, ErrorTextIsSavedAsUtf16WithByteOrderMark)
{
    const SaveCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QMessageDialog::clearShownBoxes();
    const QString text = QStringLiteral("Failed (0x80001004).\nÄ line");
    QMessageDialog dialog(text, 2, nullptr, nullptr);
    // The name is queued before the click, because the click itself asks for it and saves.
    FileDialogs::setNextFileName(*c.chosen ? dir.filePath(QString::fromLatin1(c.chosen)) : QString());
    child<QPushButton>(&dialog, "saveButton")->click();
    EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Text File (*.txt)"));
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Save Error Details"));
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    if (c.written == nullptr)
    {
        EXPECT_TRUE(files.isEmpty());
        return;
    }
    ASSERT_EQ(files, QStringList{QString::fromLatin1(c.written)});
    QFile file(dir.filePath(files.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_GE(bytes.size(), 2);
    // FF FE is the byte order mark of little-endian UTF-16. The text after it is read two bytes to
    // a unit, hence the size less 2, halved, and the newline must come back as it was.
    EXPECT_EQ(quint8(bytes[0]), 0xFF);
    EXPECT_EQ(quint8(bytes[1]), 0xFE);
    EXPECT_EQ(
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2),
        text);
}

// A name without the suffix gets one, and the suffix is recognised in either case: REPORT.TXT does
// not become REPORT.TXT.txt.
INSTANTIATE_TEST_SUITE_P(Names, SaveToFileTest,
                         ::testing::Values(SaveCase{"report", "report.txt"},
                                           SaveCase{"report.txt", "report.txt"},
                                           SaveCase{"REPORT.TXT", "REPORT.TXT"}, SaveCase{"", nullptr}));

TEST(SaveToFileTest, UnopenableFileShowsTheAccessCode)
{
    QTemporaryDir dir;
    QMessageDialog::clearShownBoxes();
    QMessageDialog::setNextAnswer(0);
    QMessageDialog dialog(QStringLiteral("E"), 2, nullptr, nullptr);
    // The folder `missing` is not created, so the file cannot be opened and the error box appears.
    // The answer queued above lets that box return without a user.
    const QString name = dir.filePath(QStringLiteral("missing/sub.txt"));
    FileDialogs::setNextFileName(name);
    child<QPushButton>(&dialog, "saveButton")->click();
    const auto boxes = QMessageDialog::shownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].kind, 2);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Failed to save error. Cannot access file (0x80001004).\r\n\r\n") + name);
    QMessageDialog::clearShownBoxes();
}

TEST(WaitDialogTest, MessagesAppendOrReplace)
{
    QWidget window;
    window.resize(800, 600);
    QWaitDialog dialog(QStringLiteral("A"), &window, 1.0);
    auto* label = child<QLabel>(&dialog, "waitMessage");
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("A"));
    dialog.setMessage(QStringLiteral("B"));
    // The text is joined without a separator; a caller who wants a space or a new line has to put
    // it into the message.
    EXPECT_EQ(label->text(), QStringLiteral("AB"));
    dialog.setMessageWithoutAppend(QStringLiteral("B"));
    EXPECT_EQ(label->text(), QStringLiteral("B"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(WaitDialogTest, KeysLeaveItOpenAndOnlyACloseEndsExec)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    QWaitDialog dialog(QStringLiteral("Wait"), &window, 0.5);
    bool openAfterKeys = false;
    whenRunning(
        [&]
        {
            for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A})
                QTest::keyClick(&dialog, Qt::Key(key));
            // This is noted while the loop runs, since the dialog is hidden by the time
            // startExec() returns. The close is queued for a later turn of the loop, after this
            // reading.
            openAfterKeys = dialog.isVisible() && dialog.result() == 0;
            QTimer::singleShot(0, &dialog, &QWidget::close);
        });
    EXPECT_EQ(dialog.startExec(), 0);
    EXPECT_TRUE(openAfterKeys);
    EXPECT_EQ(dialog.geometry(), QRect(0, 0, 800, 600));
    // Closing does not give the parent its opacity back; the dialog still exists here, and its
    // destructor does that.
    EXPECT_NEAR(window.windowOpacity(), 0.5, 0.01);
}

TEST(WaitDialogTest, DestroyingRestoresTheParentOpacity)
{
    QWidget window;
    window.resize(800, 600);
    window.setWindowOpacity(0.25);
    {
        QWaitDialog never(QStringLiteral("x"), &window, 0.5);
    }
    // The destructor sets full opacity and not the 0.25 found before, even for a dialog that was
    // not shown.
    EXPECT_NEAR(window.windowOpacity(), 1.0, 0.01);
    {
        QWaitDialog started(QStringLiteral("x"), &window, 0.5);
        started.startShow();
        EXPECT_NEAR(window.windowOpacity(), 0.5, 0.01);
    }
    EXPECT_NEAR(window.windowOpacity(), 1.0, 0.01);
}

// Counts the pixels with any alpha, not the dots, which is enough to tell a blank circle from a
// painted one.
int paintedDots(QWaitingCircle* circle)
{
    QImage image(circle->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    circle->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            painted += qAlpha(image.pixel(x, y)) != 0;
    return painted;
}

TEST(WaitingCircleTest, PaintsOnlyOnceStartedAndTurnsThirtyDegrees)
{
    QWidget parent;
    QWaitingCircle circle(&parent);
    circle.resize(circle.sizeHint());
    EXPECT_EQ(circle.sizeHint(), QSize(40, 40));
    EXPECT_EQ(circle.heightForWidth(57), 57);
    EXPECT_EQ(paintedDots(&circle), 0);
    circle.start();
    // The second start must not add a second timer, which would turn the circle twice as fast.
    circle.start();
    EXPECT_GT(paintedDots(&circle), 0);
    // One timer: after the first tick the angle is 30, not 60.
    QTRY_VERIFY_WITH_TIMEOUT(circle.currentAngle() != 0, 2000);
    EXPECT_EQ(circle.currentAngle(), 30);
}
} // namespace
