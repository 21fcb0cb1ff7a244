// What a token's line is called beside the others: its label, or its label with its reader (or
// the card's serial) where another token has the same label.
#include "TokenNames.h"

#include <gtest/gtest.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace tokennames_test
{
namespace
{
struct NamesRow
{
    const char* name;
    QVector<TokenIdentity> tokens;
    QStringList serials;
    QStringList shown;
};

void PrintTo(const NamesRow& row, std::ostream* os)
{
    *os << row.name;
}

class TokenNamesTest : public ::testing::TestWithParam<NamesRow>
{
};

TEST_P(TokenNamesTest, AlikeLabelsNameTheirReaderOrSerial)
{
    const NamesRow& row = GetParam();
    int asked = 0;
    const QStringList shown = tokenNamesApart(row.tokens,
                                              [&](int i)
                                              {
                                                  ++asked;
                                                  return row.serials.value(i);
                                              });
    EXPECT_EQ(shown, row.shown);
    // Every line reads apart from the others.
    for (int i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown.count(shown[i]), 1) << shown[i].toStdString();
    // The serial is asked only where the readers cannot tell the tokens apart.
    if (row.serials.isEmpty())
    {
        EXPECT_EQ(asked, 0);
    }
}

const QString demo = QStringLiteral("JC2 Demo Token");
const QString reader0 = QStringLiteral("Virtual PCD 00 00");
const QString reader1 = QStringLiteral("Virtual PCD 00 01");

INSTANTIATE_TEST_SUITE_P(
    Rows, TokenNamesTest,
    ::testing::Values(
        NamesRow{"one_token", {{demo, reader0}}, {}, {demo}},
        NamesRow{"two_labels", {{demo, reader0}, {QStringLiteral("Seal"), reader1}}, {}, {demo, "Seal"}},
        NamesRow{"two_alike",
                 {{demo, reader0}, {demo, reader1}},
                 {},
                 {demo + " (" + reader0 + ")", demo + " (" + reader1 + ")"}},
        NamesRow{"two_alike_beside_another",
                 {{demo, reader0}, {QStringLiteral("Seal"), reader1}, {demo, QStringLiteral("Reader B")}},
                 {},
                 {demo + " (" + reader0 + ")", "Seal", demo + " (Reader B)"}},
        NamesRow{"alike_in_readers_named_alike",
                 {{demo, reader0}, {demo, reader0}},
                 {QStringLiteral("0001 "), QStringLiteral("0002")},
                 {demo + " (serial 0001)", demo + " (serial 0002)"}},
        NamesRow{"alike_without_readers",
                 {{demo, QString()}, {demo, QString()}},
                 {QStringLiteral("A1"), QStringLiteral("B2")},
                 {demo + " (serial A1)", demo + " (serial B2)"}}));
} // namespace
} // namespace tokennames_test
