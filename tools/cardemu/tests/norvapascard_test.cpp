// The emulator's norvapas card as formatting meets it: DELETE FILE 3F00 empties
// the DF 5015 and keeps it, the applet without PINs is initialised anew with
// SO PIN 2 and makes PIN 3 next, SELECT by FID reaches only the current DF, its
// children and its parent, and neither a secure channel nor an authentication
// key is there.
#include "cardemu/CustomerFamilies.h"

#include <gtest/gtest.h>

#include <string>

using namespace CardEmu;

namespace
{
Bytes Pin15(const std::string& pin)
{
    Bytes b(pin.begin(), pin.end());
    b.resize(15, 0x00);
    return b;
}

TEST(NorvapasCard, FormattingCommandsInTurn)
{
    FamilyCard made = MakeNorvapasFamily(FamilyInput());
    made.card->PowerOn();
    const std::string so = ToHex(Pin15("87654321"), '\0');
    const std::string fresh = ToHex(Pin15("11223344"), '\0');
    const struct
    {
        const char* what;
        std::string apdu;
        std::uint16_t sw;
        const char* data; // expected answer, null: not looked at
    } steps[] = {
        {"the application by its AID, no statement", "00A4040C0CA000000063504B43532D3135", Sw::kOk, ""},
        {"the MF", "00A4000C023F00", Sw::kOk, ""},
        {"5015 below it", "00A4000C025015", Sw::kOk, ""},
        {"a child DF", "00A4000C024302", Sw::kOk, ""},
        {"a sibling is out of reach", "00A4000C025031", Sw::kFileNotFound, ""},
        {"the parent", "00A4000C025015", Sw::kOk, ""},
        {"a child EF", "00A4000C025031", Sw::kOk, ""},
        {"no secure channel", "8050000008" + std::string(16, '0'), Sw::kInsNotSupported, ""},
        {"the SO PIN, 15 bytes", "002000020F" + so, Sw::kOk, ""},
        {"DELETE FILE 3F00", "80E40000023F00", Sw::kOk, ""},
        {"the MF stays", "00A4000C023F00", Sw::kOk, ""},
        {"and 5015", "00A4000C025015", Sw::kOk, ""},
        {"but not its files", "00A4000C025031", Sw::kFileNotFound, ""},
        {"nor the object DF", "00A4000C024302", Sw::kFileNotFound, ""},
        {"the user PIN deleted", "8033000300", Sw::kOk, nullptr},
        {"then the SO PIN", "8033000200", Sw::kOk, nullptr},
        {"the applet is as delivered", "00CA010200", 0x6A88, nullptr},
        {"its MF is still there", "00A4000C023F00", Sw::kOk, ""},
        {"INITIALIZE CARD",
         "80AE000014"
         "4F03" +
             fresh + "40200C",
         Sw::kOk, ""},
        {"the old SO PIN is gone", "002000020F" + so, 0x63C2, ""},
        {"it made SO PIN 2 of 15", "002000020F" + fresh, Sw::kOk, ""},
        {"an authentication key is unknown",
         "8036030107"
         "0A050103020102",
         Sw::kInsNotSupported, ""},
        {"the next PIN is 3",
         "8030834F07"
         "030501030201 02",
         Sw::kOk, "03"},
        {"two PINs counted", "00CA010200", Sw::kOk, "400020000202"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        const Response r = Response::Decode(made.card->Transmit(FromHex(step.apdu)));
        EXPECT_EQ(r.sw, step.sw);
        if (step.data != nullptr)
        {
            EXPECT_EQ(ToHex(r.data, '\0'), step.data);
        }
    }
}
} // namespace
