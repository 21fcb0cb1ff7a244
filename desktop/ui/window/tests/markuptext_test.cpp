// A card's texts that look like markup: the window and the PIN dialogs show them as the
// characters they are, whatever a label's automatic format would make of them.
#include "PagesFixture.h"
#include "QMessageDialog.h"
#include "token/QChangeLoginDialog.h"
#include "token/QLoginDialog.h"

#include <QLabel>
#include <QTextDocument>

#include <cstring>

// Own names: this file shares a translation unit with others in unity builds.
namespace markuptext_test
{

namespace
{
// 31 bytes: it fits the token label's 32.
const char* const evil = "<h1><font color=red>EVIL</font>";

class MarkupTextTest : public PagesFixture
{
  protected:
    void expectPlain(QLabel* label, const QString& text)
    {
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        EXPECT_EQ(label->text(), text) << label->objectName().toStdString();
    }
};

TEST_F(MarkupTextTest, ATokenAndAnObjectLabelledWithMarkupShowTheirCharacters)
{
    const QString label = QString::fromLatin1(evil);
    tokenWithPin(0x1, evil);
    CK_BBOOL no = CK_FALSE;
    addObject(
        0x1, CKO_DATA,
        {{CKA_PRIVATE, &no, sizeof no}, {CKA_LABEL, const_cast<char*>(evil), CK_ULONG(std::strlen(evil))}});
    MainWindow& w = openRead();
    QTreeWidgetItem* line = selectSlot(0x1);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(0), label);

    // The objects page: its title and the object's row.
    w.onMenu_Token_ListTokenObjects();
    expectPlain(child<QLabel>("mainAreaLabel"), QStringLiteral("Token '%1' Objects").arg(label));
    EXPECT_EQ(rows("objectsTreeWidget"),
              (std::vector<std::string>{"Data Object|" + std::string(evil) + "|No"}));

    // The status line.
    w.updateMainStatus(QStringLiteral("Token '%1' was read.").arg(label));
    expectPlain(child<QLabel>("mainStatusLabel"), QStringLiteral("Token '%1' was read.").arg(label));

    // The login dialog's title names the token.
    {
        QLoginDialog login(w.tokenManager(), w.mainSessionHandle(), &w);
        expectPlain(login.findChild<QLabel*>(QStringLiteral("titleLabel")),
                    QStringLiteral("Login to '%1'").arg(label));
    }
    // So does the change-PIN dialog.
    {
        QChangeLoginDialog change(w.tokenManager(), 0x1, QChangeLoginDialog::ChangeUserPIN, &w);
        expectPlain(change.findChild<QLabel*>(QStringLiteral("tokenLabel")),
                    QStringLiteral("\"%1\"").arg(label));
    }
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

TEST_F(MarkupTextTest, ALongCellTurnsIntoAToolTipThatShowsTheMarkupAsText)
{
    const QString text = QStringLiteral("<b>bold</b> & <i>more</i>\nsecond line");
    const QString tip = plainToolTip(text);
    EXPECT_TRUE(Qt::mightBeRichText(tip));
    EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;more&lt;/i&gt;")))
        << qPrintable(tip);
    EXPECT_FALSE(tip.contains(QStringLiteral("<b>"))) << qPrintable(tip);
    // Text that cannot be taken for markup stays as it is.
    EXPECT_EQ(plainToolTip(QStringLiteral("CN=Road User, O=Road")), QStringLiteral("CN=Road User, O=Road"));
}
} // namespace
} // namespace markuptext_test
