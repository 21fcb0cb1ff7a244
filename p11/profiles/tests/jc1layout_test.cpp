// The first applet's layout writer without a card: the size of EF 4601 and the
// installation block INITIALIZE CARD carries, built from the card profile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "P15CardProfile.h"
#include "P15LayoutWriterJavaCardV1.h"

namespace
{
// Copies into a vector, which the tests can cut by iterators and compare, with both sides printed
// when they differ.
std::vector<unsigned char> Bytes(const CBinString& s)
{
    const unsigned char* p = s;
    return std::vector<unsigned char>(p, p + s.Length());
}

CBinString Text(const char* s)
{
    // The length comes from strlen, so the terminating zero is not part of the PIN.
    return CBinString(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
}

TEST(Jc1Layout, TheKeyFileHoldsTheCountAndOneRecordPerSlotRoundedUp)
{
    const struct
    {
        uint16_t keys;
        uint32_t size;
    } cases[] = {{0, 4}, {1, 160}, {3, 468}, {6, 932}};
    // The size is one count byte and 155 per slot, taken to the next multiple of 4 above it. Six
    // slots give 931 and so 932; one slot gives 156, which is a multiple already and still becomes
    // 160.
    for (const auto& c : cases)
    {
        CP15CardProfile profile;
        profile.NumRsaKeys = c.keys;
        EXPECT_EQ(c.size, CP15LayoutWriterJavaCardV1::LenPkcs15Ipf(profile)) << c.keys << " slots";
    }
}

TEST(Jc1Layout, TheInstallationBlockListsTheFilesThenSlotsPinAndLimits)
{
    CP15CardProfile profile;
    profile.NumRsaKeys = 6;
    profile.MaxPinRetries = 3;
    profile.MaxPukRetries = 5;
    profile.MinPinLen = 4;
    profile.MinPukLen = 8;
    const std::vector<unsigned char> block =
        Bytes(CP15LayoutWriterJavaCardV1::InstallationBlock(profile, Text("87654321")));
    // One count byte, 13 entries of 6 bytes, one byte for the slots, 8 for the SO PIN and 2 for
    // the limits: 1 + 78 + 1 + 8 + 2 = 90.
    ASSERT_EQ(90u, block.size());
    // The count 0D is followed by the first two entries. An entry is the file identifier, a block
    // number, an access byte and a two-byte size, high byte first.
    const std::vector<unsigned char> head = {0x0D,
                                             0x3F,
                                             0x00,
                                             0xFF,
                                             0x00,
                                             0x00,
                                             0x00,
                                             0x50,
                                             0x31,
                                             0x01,
                                             0x08,
                                             static_cast<unsigned char>(profile.ODF >> 8),
                                             static_cast<unsigned char>(profile.ODF)};
    EXPECT_EQ(head, std::vector<unsigned char>(block.begin(), block.begin() + 13));
    // 4601 (block 19, access 0C) takes the size of six records.
    const std::vector<unsigned char> keyFile = {0x46, 0x01, 0x19, 0x0C, 0x03, 0xA4};
    // The eleventh entry. Its size 03 A4 is 932, the value the key file's own length calculation
    // gives for six slots, so the two must change together.
    EXPECT_EQ(keyFile, std::vector<unsigned char>(block.begin() + 1 + 10 * 6, block.begin() + 1 + 11 * 6));
    // The limits are packed as nibbles: 35 is 3 PIN and 5 PUK retries, 48 the shortest PIN of 4
    // and PUK of 8. Swapped nibbles would show, since each pair differs.
    const std::vector<unsigned char> tail = {0x06, '8', '7', '6', '5', '4', '3', '2', '1', 0x35, 0x48};
    EXPECT_EQ(tail, std::vector<unsigned char>(block.end() - 11, block.end()));
}

// The optional files, the SO PIN cut or padded to 8 bytes and the transport PIN.
TEST(Jc1Layout, OptionalPartsFollowTheProfile)
{
    // A long SO PIN keeps its first eight digits and a short one is filled with zeros. The
    // transport PIN comes after the limits, also filled to eight. Each optional file adds one
    // entry to the 13 fixed ones: three make 16, SafeBoot public alone 14.
    const struct
    {
        const char* name;
        uint16_t safeBootPublic, safeBootPrivate, igel;
        const char* transportPin;
        const char* soPin;
        unsigned char files;
        std::vector<unsigned char> end;
    } cases[] = {
        {"long SO PIN", 0, 0, 0, "", "1234567890", 13, {'1', '2', '3', '4', '5', '6', '7', '8', 0x33, 0x44}},
        {"short SO PIN", 0, 0, 0, "", "1234", 13, {'1', '2', '3', '4', 0, 0, 0, 0, 0x33, 0x44}},
        {"transport PIN", 0, 0, 0, "4711", "87654321", 13, {0x33, 0x44, '4', '7', '1', '1', 0, 0, 0, 0}},
        {"SafeBoot and IGEL", 0x40, 0x240, 0x80, "", "87654321", 16, {'2', '1', 0x33, 0x44}},
        {"SafeBoot public only", 0x40, 0, 0, "", "87654321", 14, {'2', '1', 0x33, 0x44}},
    };
    for (const auto& c : cases)
    {
        CP15CardProfile profile;
        profile.MaxPinRetries = 3;
        profile.MaxPukRetries = 3;
        profile.MinPinLen = 4;
        profile.MinPukLen = 4;
        profile.SafeBootPublicSpace = c.safeBootPublic;
        profile.SafeBootPrivateSpace = c.safeBootPrivate;
        profile.IgelClientPublicSpace = c.igel;
        std::strncpy(profile.TransportPin, c.transportPin, sizeof profile.TransportPin - 1);
        const std::vector<unsigned char> block =
            Bytes(CP15LayoutWriterJavaCardV1::InstallationBlock(profile, Text(c.soPin)));
        // The transport PIN takes eight bytes when one is set and no room at all otherwise, so the
        // block's length tells the two cases apart.
        const size_t transport = std::strlen(c.transportPin) != 0 ? 8 : 0;
        ASSERT_EQ(1u + c.files * 6 + 1 + 8 + 2 + transport, block.size()) << c.name;
        EXPECT_EQ(c.files, block[0]) << c.name;
        // Compares from the end, because the number of entries in front varies from row to row.
        // The cast keeps the iterator distance signed.
        EXPECT_EQ(c.end,
                  std::vector<unsigned char>(block.end() - static_cast<long>(c.end.size()), block.end()))
            << c.name;
    }
    // The optional files come in their order with their access bytes.
    CP15CardProfile profile;
    profile.SafeBootPublicSpace = 0x40;
    profile.SafeBootPrivateSpace = 0x240;
    profile.IgelClientPublicSpace = 0x80;
    const std::vector<unsigned char> block =
        Bytes(CP15LayoutWriterJavaCardV1::InstallationBlock(profile, Text("1")));
    // These entries stand behind the 13 fixed ones, at indexes 13 to 15. Their sizes are the
    // profile's values, high byte first: 00 40, 02 40 and 00 80. They all have block number 00.
    const std::vector<unsigned char> extra = {0x53, 0x62, 0x00, 0x00, 0x00, 0x40, 0x53, 0x42, 0x00,
                                              0x0F, 0x02, 0x40, 0x49, 0x47, 0x00, 0x04, 0x00, 0x80};
    EXPECT_EQ(extra, std::vector<unsigned char>(block.begin() + 1 + 13 * 6, block.begin() + 1 + 16 * 6));
}
} // namespace
