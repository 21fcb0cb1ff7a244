// The token tree over the real token library, through pcscd: the card in
// reader 0 (the Java Card v2 demo token or the applet as delivered) and the
// plain ISO card in reader 1, read by the first pass; the demo token out and in.
#include "PageDump.h"
#include "WindowDump.h"
#include "WindowPcscFixture.h"

#include <QLabel>
#include <QSignalSpy>

#include <functional>
#include <memory>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace
{
class TreePcsc : public WindowPcsc
{
  protected:
    // Runs `act` and waits until the window has handled a slot event of `slot`.
    void handleEventOf(CK_SLOT_ID slot, const std::function<void()>& act)
    {
        QSignalSpy events(window->tokenManager(), &QPKCSManager::slotsChanged);
        act();
        for (int i = 0; i < events.count() || events.wait(60000); ++i)
            if (events.at(i).at(0).value<CK_ULONG>() == slot)
                return;
        FAIL() << "no slot event";
    }
    QString status() { return window->findChild<QLabel*>(QStringLiteral("mainStatusLabel"))->text(); }
};

struct CardRow
{
    const char* name;
    std::function<std::shared_ptr<CardEmu::Card>()> card;
    const char* line;
    bool session; // the library opens sessions on the token
};

void PrintTo(const CardRow& row, std::ostream* os)
{
    *os << row.name;
}

class FirstPassPcsc : public TreePcsc, public ::testing::WithParamInterface<CardRow>
{
};

const QString plainLine = QStringLiteral("TOKEN\t0xcd02\t0x00000000\tUnknown Token\tuninitialized");

TEST_P(FirstPassPcsc, EachReaderHasItsLine)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, GetParam().card()));
    ASSERT_NO_FATAL_FAILURE(InsertCard(1, CardEmu::MakePlainIsoCard()));
    ASSERT_NO_FATAL_FAILURE(open());
    const QStringList lines = tokenLines(*window);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    // The flags are the library's; the name and the status are the tree's.
    EXPECT_TRUE(lines[0].startsWith("TOKEN\t0xcd01\t0x")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QString::fromUtf8(GetParam().line))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], plainLine);
    EXPECT_EQ(window->selectedSlotID(), 0xcd01u);
    EXPECT_EQ(window->mainSessionHandle() != 0, GetParam().session);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FirstPassPcsc,
    ::testing::Values(CardRow{"demo_token", demoToken, "\tJC2 Demo Token\toperational", true},
                      CardRow{"blank_applet", blankApplet, "\tBlank Token\tuninitialized", false}));

TEST_F(TreePcsc, DemoTokenOutAndIn)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
    ASSERT_NO_FATAL_FAILURE(open());
    const QString operational = tokenLines(*window).value(0);
    ASSERT_TRUE(operational.endsWith("\tJC2 Demo Token\toperational")) << operational.toStdString();
    const QString reader = QString::fromStdString(ReaderName(0));
    {
        // A card that stays where it is brings no event.
        QSignalSpy events(window->tokenManager(), &QPKCSManager::slotsChanged);
        EXPECT_FALSE(events.wait(5000));
    }

    handleEventOf(0xcd01, [&] { RemoveCard(0); });
    EXPECT_EQ(status(), QStringLiteral("Token 'JC2 Demo Token' is removed."));
    EXPECT_EQ(tokenLines(*window).value(0),
              QStringLiteral("TOKEN\t0xcd01\t0xffffffff\t%1\tabsent").arg(reader));
    EXPECT_EQ(window->mainSessionHandle(), 0u);

    QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
    handleEventOf(0xcd01, [&] { InsertCard(0, demoToken()); });
    EXPECT_EQ(status(), QStringLiteral("A token is inserted to the reader '%1'.").arg(reader));
    if (passes.isEmpty())
    {
        EXPECT_EQ(tokenLines(*window).value(0),
                  QStringLiteral("TOKEN\t0xcd01\t0x00000000\t%1\treading...").arg(reader));
        ASSERT_TRUE(passes.wait(60000));
    }
    EXPECT_EQ(tokenLines(*window).value(0), operational);
    EXPECT_NE(window->mainSessionHandle(), 0u);
}

// Two demo tokens: one label, one subject, one issuer. Each line names its reader on the tokens page
// and in the Token column of the digital IDs; with one of them out, the other reads by its label alone.
TEST_F(TreePcsc, TwoDemoTokensReadApartOnBothPages)
{
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, demoToken()));
    ASSERT_NO_FATAL_FAILURE(InsertCard(1, demoToken()));
    ASSERT_NO_FATAL_FAILURE(open());
    const QString first = QString::fromStdString(ReaderName(0));
    const QString second = QString::fromStdString(ReaderName(1));
    const QStringList lines = tokenLines(*window);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("\tJC2 Demo Token (%1)\toperational").arg(first)))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\tJC2 Demo Token (%1)\toperational").arg(second)))
        << lines[1].toStdString();

    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "showDigitalIDs"));
    const QStringList ids = digitalIDLines(*window);
    ASSERT_EQ(ids.size(), 2) << ids.join('\n').toStdString();
    EXPECT_NE(ids[0].section('\t', 1), ids[1].section('\t', 1)) << ids.join('\n').toStdString();
    QStringList tokens{ids[0].section('\t', 5), ids[1].section('\t', 5)};
    tokens.sort();
    EXPECT_EQ(tokens, (QStringList{QStringLiteral("JC2 Demo Token (%1)").arg(first),
                                   QStringLiteral("JC2 Demo Token (%1)").arg(second)}));

    QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "showTokens"));
    ASSERT_TRUE(passes.wait(60000));
    handleEventOf(0xcd02, [&] { RemoveCard(1); });
    EXPECT_EQ(status(), QStringLiteral("Token 'JC2 Demo Token (%1)' is removed.").arg(second));
    EXPECT_TRUE(tokenLines(*window).value(0).endsWith("\tJC2 Demo Token\toperational"))
        << tokenLines(*window).join('\n').toStdString();
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "showDigitalIDs"));
    EXPECT_EQ(digitalIDLines(*window).value(0).section('\t', 5), QStringLiteral("JC2 Demo Token"));
}
} // namespace
