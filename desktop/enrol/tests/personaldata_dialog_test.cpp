// The personal-data confirmation: which items each form lists, their order, tooltips,
// fonts and texts, and both buttons.
#include "DataRequestMessage.h"
#include "EnrolDialogFixture.h"
#include "ShowPersonalDataDialog.h"

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace
{
// Opens the personal-data dialog on made-up items, once as a confirmation and once as a renewal,
// and reads back its rows, texts, fonts, tooltips, button results, background and tab order. The
// tests build items with item(), pass them to open(), and find the widgets by object name in the
// dialog it shows. One dialog is held at a time, so a second open() destroys the first together
// with its widgets.
DataRequestMessage item(const QString& title, const QString& value, bool hidden = false,
                        bool docToSign = false)
{
    DataRequestMessage m;
    m.setTitle(title);
    m.setName(title.toLower());
    m.setValue(value);
    m.setHidden(hidden);
    m.setDocToSign(docToSign);
    return m;
}

class PersonalDataDialogTest : public EnrolDialogFixture
{
  protected:
    ShowPersonalDataDialog* open(const QList<DataRequestMessage>& items, bool renewal)
    {
        PersonalData data;
        data.setOrderID(QStringLiteral("12-3456-7890"));
        data.setItems(items);
        // The data is read only while the dialog is built.
        dialog = std::make_unique<ShowPersonalDataDialog>(&data, renewal, &window);
        dialog->show();
        return dialog.get();
    }
    // Looked up anew at each call, because open() replaces the dialog and its tree.
    QTreeWidget* list() { return part<QTreeWidget>(dialog.get(), "informationTreeWidget"); }
    QStringList rows()
    {
        QStringList out;
        for (int i = 0; i < list()->topLevelItemCount(); ++i)
            out << list()->topLevelItem(i)->text(0) + QLatin1Char('=') + list()->topLevelItem(i)->text(1);
        return out;
    }

    // Also a child of the fixture's `window`. As a member of the derived class it is destroyed
    // before that parent, so it is deleted only once.
    std::unique_ptr<ShowPersonalDataDialog> dialog;
};

// Seven items cover the four mixes of the two flags. Three with neither flag belong to the
// confirmation and two with only docToSign to the renewal. "DN" and "Hidden term" are hidden and
// appear in neither.
const QList<DataRequestMessage> mixed = {
    item("Name", "Carla Dias"), item("DN", "CN=Carla Dias", true),       item("Term", "I agree", false, true),
    item("Country", "BR"),      item("Date", "2025-01-01", false, true), item("Hidden term", "x", true, true),
    item("Unit", "Test Unit"),
};

TEST_F(PersonalDataDialogTest, EachFormListsItsVisibleItemsInReplyOrder)
{
    open(mixed, false);
    EXPECT_EQ(rows(), (QStringList{"Name=Carla Dias", "Country=BR", "Unit=Test Unit"}));
    EXPECT_EQ(part<QLabel>(dialog.get(), "dialogTitle")->text(), "Personal data  -  Confirmation");
    EXPECT_EQ(part<QPushButton>(dialog.get(), "okButton")->text(), "Confirm");
    EXPECT_EQ(part<QLabel>(dialog.get(), "labelInfo")->text(), "Please confirm personal information above.");
    EXPECT_TRUE(list()->isHeaderHidden());
    EXPECT_EQ(list()->columnCount(), 2);
    EXPECT_EQ(list()->headerItem()->text(0), "List name");
    EXPECT_EQ(list()->headerItem()->text(1), "Value");
    const QTreeWidgetItem* first = list()->topLevelItem(0);
    // 75 is bold on the font scale that runs from 0 to 99.
    EXPECT_EQ(first->font(0).weight(), 75);
    EXPECT_EQ(first->font(0).pixelSize(), 15);
    // The colour is the PRIMARY_FONTCOLOR that the fixture's SetUp puts into the theme.
    EXPECT_EQ(first->foreground(0).color(), QColor("#204080"));
    EXPECT_EQ(first->font(1).weight(), int(QFont::Normal));
    EXPECT_EQ(first->font(1).pixelSize(), 15);
    // The names' column is as wide as its widest name; the values wrap in the rest.
    QApplication::processEvents();
    EXPECT_GE(list()->columnWidth(0),
              QFontMetrics(first->font(0)).horizontalAdvance(QStringLiteral("Country")));
    EXPECT_TRUE(list()->wordWrap());

    // This destroys the first dialog, so `first` points to a deleted item from here on.
    open(mixed, true);
    EXPECT_EQ(rows(), (QStringList{"Term=I agree", "Date=2025-01-01"}));
    EXPECT_EQ(part<QLabel>(dialog.get(), "dialogTitle")->text(), "Renewal Request");
    EXPECT_EQ(part<QPushButton>(dialog.get(), "okButton")->text(), "Sign");
    EXPECT_EQ(
        part<QLabel>(dialog.get(), "labelInfo")->text(),
        "If you agree with the request data above, click on Sign button to sign and confirm the operation.");
}

TEST_F(PersonalDataDialogTest, LongTitlesAndValuesGetTheirTooltips)
{
    // These lengths are the longest without a tooltip: 35 characters for a title and 65 for a
    // value. The second row has one more of each, 36 and 66, and shows the full text as its
    // tooltip.
    const QString title35(35, QLatin1Char('t'));
    const QString value65(65, QLatin1Char('v'));
    open({item(title35, value65), item(title35 + "u", value65 + "w")}, false);
    ASSERT_EQ(list()->topLevelItemCount(), 2);
    EXPECT_EQ(list()->topLevelItem(0)->toolTip(0), QString());
    EXPECT_EQ(list()->topLevelItem(0)->toolTip(1), QString());
    EXPECT_EQ(list()->topLevelItem(1)->toolTip(0), title35 + "u");
    EXPECT_EQ(list()->topLevelItem(1)->toolTip(1), value65 + "w");
}

TEST_F(PersonalDataDialogTest, AnEmptyListStillAnswersBothButtons)
{
    // The number is the dialog's result: 1 is QDialog::Accepted and 0 is QDialog::Rejected.
    for (const auto& button : {std::make_pair("okButton", 1), std::make_pair("cancelButton", 0)})
    {
        SCOPED_TRACE(button.first);
        // Only items of the other form: nothing to list.
        open({item("Term", "I agree", false, true), item("DN", "x", true)}, false);
        EXPECT_EQ(list()->topLevelItemCount(), 0);
        // Created after open(), since each round has a new dialog, and before the click that emits
        // the signal.
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        QTest::mouseClick(part<QPushButton>(dialog.get(), button.first), Qt::LeftButton);
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished.first().first().toInt(), button.second);
        EXPECT_FALSE(dialog->isVisible());
    }
}

// The dialog stands on its own white, whatever the window under it shows: near the corners of
// its panel, away from its texts, the window must not show through the veil.
TEST_F(PersonalDataDialogTest, ItsPanelStandsOnItsOwnBackground)
{
    // The name limits the style rule to the window itself; a plain QWidget rule would paint the
    // dialog's widgets black too.
    window.setObjectName(QStringLiteral("blackWindow"));
    window.setStyleSheet(QStringLiteral("QWidget#blackWindow { background: black; }"));
    open(mixed, false);
    QApplication::processEvents();
    auto* panel = part<QWidget>(dialog.get(), "dialogUpperFrame");
    // grab() draws the window with its child widgets, so the dialog is in the picture.
    const QImage shot = window.grab().toImage();
    const qreal scale = shot.devicePixelRatio();
    // Points three pixels inside the lower left and upper right corners: in a panel 100 high, the
    // first is at y = 96, where the last row is 99.
    const QPoint corners[] = {panel->mapTo(&window, QPoint(3, panel->height() - 4)),
                              panel->mapTo(&window, QPoint(panel->width() - 4, 3))};
    for (const QPoint& at : corners)
        EXPECT_EQ(QColor(shot.pixel(at * scale)), QColor(Qt::white)) << at.x() << "," << at.y();
    window.setStyleSheet(QString());
}

TEST_F(PersonalDataDialogTest, TabGoesFromConfirmToCancelToTheList)
{
    open(mixed, false);
    // The next widget that Tab can reach after `from`.
    auto nextTabStop = [](QWidget* from)
    {
        QWidget* next = from->nextInFocusChain();
        // The focus chain is a ring, so the walk ends at `from` again if no other widget takes
        // Tab. Labels and frames in between are passed over.
        while (next != from && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        return next;
    };
    auto* ok = part<QPushButton>(dialog.get(), "okButton");
    auto* cancel = part<QPushButton>(dialog.get(), "cancelButton");
    EXPECT_EQ(nextTabStop(ok), cancel);
    EXPECT_EQ(nextTabStop(cancel), list());
}
} // namespace
