// The registry half of the token cache stamp, on a card token slot without a
// card: the stamp per token serial number in the user's registry.
#include "CardTokenSlot.h"
#include "CertTestHome.h"
#include "Regwrapper.h"

#include <gtest/gtest.h>

#include <string>

using certtest::CHome;

namespace
{
CBinString Stored(const std::string& serial)
{
    return certtest::StoredLastChange<CBinString>(serial);
}

TEST(CardTokenStamp, EachSerialKeepsItsOwnStampWhateverItsLength)
{
    const CHome home;
    const std::string serials[] = {"0011223344556677", std::string(40, 'A'), std::string(33, '7') + "B"};
    for (const std::string& serial : serials)
    {
        CCardTokenSlot writer(nullptr, false);
        writer.TokenInfo().serialNumber = serial.c_str();
        writer.SetRegLastChange(CBinString(("20261201000000Z" + serial.substr(0, 1)).c_str()));
    }
    // Another token among them, and another run of the library: each stamp is read back by its serial.
    Regwrapper::Discard();
    for (const std::string& serial : serials)
    {
        CCardTokenSlot reader(nullptr, false);
        reader.TokenInfo().serialNumber = serial.c_str();
        EXPECT_EQ(CBinString(("20261201000000Z" + serial.substr(0, 1)).c_str()), reader.GetRegLastChange())
            << serial;
        EXPECT_EQ(CBinString(("20261201000000Z" + serial.substr(0, 1)).c_str()), Stored(serial)) << serial;
    }
    Regwrapper::Discard();
}

TEST(CardTokenStamp, WithoutARegistryValueTheSlotsOwnStampAnswers)
{
    const CHome home;
    CCardTokenSlot slot(nullptr, false);
    slot.TokenInfo().serialNumber = "0102030405060708";
    EXPECT_EQ(CBinString(), slot.GetRegLastChange());
    slot.SetRegLastChange(CBinString("fOrCeReSyNc"));
    CCardTokenSlot other(nullptr, false);
    other.TokenInfo().serialNumber = "8877665544332211";
    EXPECT_EQ(CBinString(), other.GetRegLastChange());
    // No card: no card stamp.
    EXPECT_EQ(CBinString(), other.GetCardLastChange());
    Regwrapper::Discard();
}
} // namespace
