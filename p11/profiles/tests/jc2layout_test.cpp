// The Java Card v2 applet's memory status and object files on the wire, with
// the card object over the emulated applet: what goes out and what each
// answer of the card makes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "CardStatusJavaCardV2.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "DefaultCommands.h"
#include "EmulatedCardTest.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "JavaCardV2Layout.h"
#include "Key.h"
#include "PcscTestSupport.h"
#include "ScriptedAnswers.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace jc2layout_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using cardtest::Fill;
using cardtest::H;
using cardtest::Registered;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
const char* const Reader = "Layout Reader 0";

using transporttest::ToBytes;

// The real card object talks to the emulated applet, while a responder fed from script can answer
// a command in its place. Tests queue answers by instruction byte, call one layout or key file
// method, then read back the recorded commands.
class Jc2Layout : public cardtest::EmulatedCardTest<>
{
  protected:
    Jc2Layout() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        // The frame's registrars may have registered them at load: the same factories either way.
        static const bool registered =
            Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction) &&
            Registered<CCardCommands>(25, CJavaCardV2CommandsFactoryFunction);
        // The static runs the registration once per process, although SetUp runs before each test.
        // Its stored result is still checked each time, so a failed registration stops the later
        // tests too.
        ASSERT_TRUE(registered);
        UseEmulator();
        // The lambda captures its own shared pointer and not the fixture, so the answers live as
        // long as the emulator keeps the responder.
        auto answers = script;
        emulator->SetResponder([answers](const Bytes& apdu) { return answers->Answer(apdu); });
        MakeCard();
        emulator->Insert(Reader, CardEmu::MakeJc2Card(ToBytes(Prynn23Card::GetAppletStatement()),
                                                      ToBytes(Prynn23Card::GetHostStatement()),
                                                      CardEmu::Jc2Options()));
        // The card must be in the reader before it is requested, since the request is what
        // recognises and selects the applet. Type 25 is the number the v2 command factory was
        // registered under above. A card recognised as another type stops here and not in a later
        // byte comparison.
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 25);
        // Armed last, so the commands of the selection stay out of the record. The applet version
        // test relies on this: it takes seen[0] as its own first command without clearing.
        script->armed = true;
    }
    void TearDown() override { DropEmulator(); }

    std::shared_ptr<profiletest::Answers> script = std::make_shared<profiletest::Answers>();
};

// The answer is two bytes of free memory, high byte first, then four single counts. 4000 20 00 02
// 02 gives 0x4000 free, 0x20 RSA keys, 0 for the third output and 2 for the authentication
// objects. A success status with fewer than six bytes is still a card error.
TEST_F(Jc2Layout, MemoryStatusNeedsSixBytesAndLeavesTheOutputsAloneOtherwise)
{
    const struct
    {
        const char* name;
        const char* answer;
        RV rv;
        unsigned long free;
        unsigned char rsaKeys, authObjects;
    } rows[] = {
        {"six bytes", "4000 20 00 02 02 9000", 0, 0x4000, 0x20, 2},
        {"five bytes", "4000 20 00 02 9000", RV_CARD_ERROR, 7, 7, 7},
        {"none", "9000", RV_CARD_ERROR, 7, 7, 7},
    };
    for (const auto& row : rows)
    {
        script->byIns[0xCA] = {row.answer};
        // The value 7 occurs in none of the scripted answers, so an output still at 7 was not
        // written. With five bytes, four outputs could have been filled before the shortage shows;
        // the test demands that none is.
        unsigned long free = 7;
        unsigned char rsaKeys = 7, unused = 7, authObjects = 7, authObjectsToo = 7;
        EXPECT_EQ(
            CJavaCardV2Layout(card.get()).GetMemoryStatus(free, rsaKeys, unused, authObjects, authObjectsToo),
            row.rv)
            << row.name;
        EXPECT_EQ(free, row.free) << row.name;
        EXPECT_EQ(rsaKeys, row.rsaKeys) << row.name;
        EXPECT_EQ(authObjects, row.authObjects) << row.name;
        ASSERT_NE(script->Last(0xCA), nullptr);
        // On the channel of the card's selection.
        const unsigned char channel = card->GetTransport()->GetChannel();
        // The final 06 asks for exactly the six bytes the method needs. The class byte is the bare
        // channel number, without the 0x80 that the create and resize commands carry.
        EXPECT_EQ(*script->Last(0xCA), (Bytes{channel, 0xCA, 0x01, 0x02, 0x06})) << row.name;
    }

    // 03E8 is 1000, and this one number is reported as both public and private free memory. The
    // card's answer has no total in it, so 32767 is a fixed figure that does not vary with the
    // answer.
    script->byIns[0xCA] = {"03E8 20 00 02 02 9000"};
    CCardStatusJavaCardV2 status(card.get());
    unsigned long totalPublic = 0, freePublic = 0, totalPrivate = 0, freePrivate = 0;
    ASSERT_TRUE(status.GetMemoryStatus(totalPublic, freePublic, totalPrivate, freePrivate));
    EXPECT_EQ(totalPublic, 32767u);
    EXPECT_EQ(totalPrivate, 32767u);
    EXPECT_EQ(freePublic, 1000u);
    EXPECT_EQ(freePrivate, 1000u);
}

// Status 6A89 means the drawn identifier is in use, so the creation is tried again with another.
// Sixteen such answers in a row end the attempt with RV_WRONG_PARAMETERS, which keeps a full or
// stubborn card from looping forever. Another refusal ends it at the first command.
TEST_F(Jc2Layout, ANewObjectFileDrawsAnotherIdentifierOnlyWhileTheCardSaysItExists)
{
    const std::string exists = "6A89";
    const struct
    {
        const char* name;
        std::deque<std::string> createAnswers;
        int creates;
        RV rv;
        bool written;
    } rows[] = {
        {"made at once", {}, 1, 0, true},
        {"identifier taken once", {exists}, 2, 0, true},
        {"wrong parameters end it", {"6A86"}, 1, RV_WRONG_PARAMETERS, false},
        {"taken sixteen times", std::deque<std::string>(16, exists), 16, RV_WRONG_PARAMETERS, false},
        {"no room", {"6A84"}, 1, CTransportRetVal::MapStatusWord(0x6A84), false},
    };
    for (const auto& row : rows)
    {
        // Cleared for each row, because the counts below are taken per call and would otherwise
        // add up over the rows.
        script->seen.clear();
        // An instruction whose queue is empty is answered with success. So one queued 6A89 means a
        // refused first creation and a successful second, two creations in total, and no queue at
        // all means one.
        script->byIns[0xE0] = row.createAnswers;
        const CBinString data("object value");
        BlockPath path;
        EXPECT_EQ(CJavaCardV2Layout(card.get()).CreateDataObject(data, path, false), row.rv) << row.name;
        EXPECT_EQ(script->Count(0xE0), row.creates) << row.name;
        // The value is written in one update, and only after a creation succeeded. A refused
        // creation must not be followed by a write, which would land in whatever file is selected.
        EXPECT_EQ(script->Count(0xD6), row.written ? 1 : 0) << row.name;
        // Whatever happened, the master file is selected again.
        ASSERT_FALSE(script->seen.empty());
        EXPECT_EQ(script->seen.back()[1], 0xA4) << row.name;
        if (!row.written)
            continue;
        // The path is filled in on success: the current DF marker, the DF 4302 that holds the
        // objects, then the new file. Identifiers are drawn from 0x0001 to 0x3000, so the test can
        // check the range but not one value.
        ASSERT_EQ(path.count, 3u);
        EXPECT_EQ(path.fids[0], BlockPath::CurrentDF);
        EXPECT_EQ(path.fids[1], 0x4302);
        EXPECT_GE(path.fids[2], 0x0001);
        EXPECT_LE(path.fids[2], 0x3000);
        EXPECT_EQ(path.length, data.Length());
        const Bytes& create = *script->Last(0xE0);
        // The identifier travels in P1 and P2, high byte first: 0x1234 would go out as 12 34. The
        // path must name the same file the card was told to make, or the object could not be found
        // again.
        EXPECT_EQ(create[2], path.fids[2] >> 8) << row.name;
        EXPECT_EQ(create[3], path.fids[2] & 0xFF) << row.name;
        // Block 32, EF, the size, then the read list of a public object: free reading.
        const Bytes head{0x10, 0x01, 0x20, 0x11, 0x01, 0x02, 0x12, 0x02, 0x00, 0x0C, 0x04, 0x02, 0x01, 0x00};
        // The slice below starts after the five header bytes and takes 14, so the command must be
        // longer than 19 bytes. In the head, 12 02 00 0C is the file size: "object value" has 12
        // characters.
        ASSERT_GT(create.size(), 5 + head.size());
        EXPECT_EQ(Bytes(create.begin() + 5, create.begin() + 5 + static_cast<long>(head.size())), head)
            << row.name;
    }
}

// A private object must not be readable by someone who could not also update it. The test finds
// both access lists inside the creation command and compares them, without fixing which PIN they
// name.
TEST_F(Jc2Layout, APrivateObjectFileIsReadUnderTheListThatGuardsItsUpdates)
{
    BlockPath path;
    ASSERT_EQ(CJavaCardV2Layout(card.get()).CreateDataObject(CBinString("secret"), path, true), 0u);
    const Bytes& create = *script->Last(0xE0);
    // Made in the DF selected just before, on the same logical channel.
    const Bytes& select = *script->Last(0xA4);
    // The low two bits of the class byte hold the logical channel. A creation on another channel
    // would not see the DF selected here, as each channel has its own current file.
    EXPECT_EQ(select[0] & 0x03, card->GetTransport()->GetChannel());
    EXPECT_EQ(create[0], 0x80 | (select[0] & 0x03));
    // 80 E0 fid Lc | 10 01 20 11 01 02 12 02 00 06 | 04 L read | 05 L update
    ASSERT_GT(create.size(), 16u);
    // Five header bytes, then 3 + 3 + 4 bytes of block, type and size entries, put the read list
    // at offset 15. The size check above makes its tag at 15 and its length at 16 readable.
    const std::size_t read = 5 + 10;
    ASSERT_EQ(create[read], 0x04);
    const std::size_t readLength = create[read + 1];
    // Skips the tag, the length byte and the list itself: a read list of 7 bytes would put the
    // update entry at 15 + 2 + 7 = 24.
    const std::size_t update = read + 2 + readLength;
    ASSERT_LT(update + 1, create.size());
    ASSERT_EQ(create[update], 0x05);
    // The right side runs to the end of the command, so the update list has to be the last entry
    // as well as equal to the read list.
    EXPECT_EQ(Bytes(create.begin() + static_cast<long>(read + 2), create.begin() + static_cast<long>(update)),
              Bytes(create.begin() + static_cast<long>(update + 2), create.end()));
    // The free reading list of a public object is the two bytes 01 00. Without this check, two
    // equal lists that both left the file open would pass.
    EXPECT_NE(readLength, 2u);
}

// For size 0x0200 a 6A80 is taken as success and the path gets the new length. For 0x8200 the same
// status is an error and the path keeps its 0x100. A different status such as 6A84 is an error for
// a small size too.
TEST_F(Jc2Layout, AResizeRefusedWith6A80BelowEightThousandHexIsDone)
{
    const struct
    {
        const char* name;
        const char* answer;
        unsigned long size;
        RV rv;
    } rows[] = {
        {"done", "9000", 0x0300, 0},
        {"6A80 below 8000", "6A80", 0x0200, 0},
        {"6A80 at 8200", "6A80", 0x8200, CTransportRetVal::MapStatusWord(0x6A80)},
        {"other refusal", "6A84", 0x0200, CTransportRetVal::MapStatusWord(0x6A84)},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        script->byIns[0xE2] = {row.answer};
        const uint16_t ids[] = {BlockPath::CurrentDF, 0x4302, 0x0123};
        BlockPath path(ids, 3, 0, 0, 0x100);
        {
            // The inner block ends this object's life before the last check of the row, since its
            // destruction is what selects the master file again after a successful resize.
            CCardDynamicMemoryJavaCardV2 memory(card.get());
            EXPECT_EQ(memory.ResizeEF(path, row.size, false), row.rv) << row.name;
            const Bytes& resize = *script->Last(0xE2);
            const unsigned char cla = static_cast<unsigned char>(0x80 | card->GetTransport()->GetChannel());
            // The new size is the command's whole data, two bytes with the high one first: 0x0300
            // goes out as 02 03 00, the leading 02 being the data length.
            EXPECT_EQ(resize, (Bytes{cla, 0xE2, 0x00, 0x00, 0x02, static_cast<unsigned char>(row.size >> 8),
                                     static_cast<unsigned char>(row.size)}))
                << row.name;
            EXPECT_EQ(path.length, row.rv == 0 ? row.size : 0x100u) << row.name;
            // A done resize leaves the file selected until the object goes.
            EXPECT_EQ(script->seen.back()[1], row.rv == 0 ? 0xE2 : 0xA4) << row.name;
        }
        EXPECT_EQ(script->seen.back()[1], 0xA4) << row.name;
    }
}

// The commands as on the basic channel: the key commands go on the logical
// channel the card object opened, where the PINs were verified.
std::vector<Bytes> Unchannelled(std::vector<Bytes> seen)
{
    // The vector is taken by value, so the script's own record keeps its channel bits. A class
    // byte of 81 becomes 80 and 01 becomes 00.
    for (Bytes& apdu : seen)
        apdu[0] &= 0xFC;
    return seen;
}

// Index of the first command with this INS after position from, or -1.
int IndexOf(const std::vector<Bytes>& seen, unsigned char cla, unsigned char ins, std::size_t from = 0)
{
    // The command at from is looked at too, and the class must match once its channel bits are
    // masked off. A search for the deletion can therefore start at the import's own index, because
    // the instruction differs.
    for (std::size_t i = from; i < seen.size(); ++i)
        if ((seen[i][0] & 0xFC) == cla && seen[i][1] == ins)
            return static_cast<int>(i);
    return -1;
}

// The private key's usage byte is built from groups of bits: decrypt gives 0x03, unwrap 0x02, sign
// or sign-recover 0x0C. Unwrap and sign make 0x02 | 0x0C = 0x0E. The vendor flag and extractable
// together add 0x60, so the full row is 0x03 | 0x0C | 0x60 = 0x6F.
TEST_F(Jc2Layout, KeyUsageBytesFollowTheKeysFlags)
{
    const struct
    {
        const char* name;
        bool decrypt, unwrap, sign, signRecover, vendor, extractable;
        unsigned char usage;
    } rows[] = {
        {"unwrap and sign without decrypt", false, true, true, false, false, false, 0x0E},
        {"nothing", false, false, false, false, false, false, 0x00},
        {"everything, vendor flag, generated extractable", true, true, true, true, true, true, 0x6F},
        {"decrypt alone includes unwrap", true, false, false, false, false, false, 0x03},
        {"sign-recover alone signs", false, false, false, true, false, false, 0x0C},
    };
    for (const auto& row : rows)
    {
        CRSAPrivateKey key(0);
        // A PKCS#11 attribute points at its value, so each flag needs a CK_BBOOL of its own that
        // lives until SetAttributeValue has read it.
        const CK_BBOOL d = row.decrypt, u = row.unwrap, s = row.sign, r = row.signRecover, v = row.vendor;
        CK_ATTRIBUTE flags[] = {{CKA_DECRYPT, const_cast<CK_BBOOL*>(&d), 1},
                                {CKA_UNWRAP, const_cast<CK_BBOOL*>(&u), 1},
                                {CKA_SIGN, const_cast<CK_BBOOL*>(&s), 1},
                                {CKA_SIGN_RECOVER, const_cast<CK_BBOOL*>(&r), 1},
                                {0x80000033UL, const_cast<CK_BBOOL*>(&v), 1}};
        ASSERT_EQ(key.SetAttributeValue(flags, 5, false, false), CKR_OK) << row.name;
        CPrKJavaCardV2 file(card.get());
        file.CopyFrom(key);
        // Extractable is passed as an argument and not set on the key with the other flags, so a
        // caller has to supply it each time.
        EXPECT_EQ(file.UsageByte(row.extractable), row.usage) << row.name;
    }
    // Secret keys use other bits than private keys: encrypt is 0x02 and decrypt 0x04, and both
    // make 0x06. Here decrypt does not bring a second bit with it.
    const struct
    {
        bool encrypt, decrypt;
        unsigned char usage;
    } secret[] = {{true, false, 0x02}, {false, true, 0x04}, {true, true, 0x06}, {false, false, 0x00}};
    for (const auto& row : secret)
    {
        CSKJavaCardV2 file(card.get());
        file.mEncrypt = row.encrypt;
        file.mDecrypt = row.decrypt;
        EXPECT_EQ(file.UsageByte(), row.usage);
    }
}

// The import takes two commands. The first makes a slot for the bit count, 16 bytes giving 128 or
// 0x80, and the card answers with the slot's reference. The second sends the value to that
// reference. Other lengths, an empty value included, fail before a command goes out, so no unused
// slot is left behind.
TEST_F(Jc2Layout, ASecretKeyGetsASlotOfItsBitCountThenItsValueAndOnlyDesLengthsAreSent)
{
    const struct
    {
        size_t length;
        int bits; // -1: nothing sent
    } rows[] = {{8, 0x40}, {16, 0x80}, {24, 0xC0}, {32, -1}, {0, -1}};
    for (const auto& row : rows)
    {
        script->seen.clear();
        script->byIns[0x38] = {"07 9000"};
        CSKJavaCardV2 file(card.get());
        file.mValue = Fill(row.length, 0x3D);
        unsigned char ref = 0xFF;
        EXPECT_EQ(file.ImportSecretKey(1, ref), row.bits >= 0) << row.length;
        if (row.bits < 0)
        {
            EXPECT_TRUE(script->seen.empty()) << row.length;
            continue;
        }
        EXPECT_EQ(ref, 7);
        ASSERT_EQ(script->seen.size(), 2u);
        const std::vector<Bytes> seen = Unchannelled(script->seen);
        const Bytes& slot = seen[0];
        // The data length at index 4 is passed over: the header is compared up to it and the
        // entries from index 5 on.
        EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 4), (Bytes{0x80, 0x38, 0x01, 0x00}));
        EXPECT_EQ(Bytes(slot.begin() + 5, slot.begin() + 11),
                  (Bytes{0x20, 0x01, static_cast<unsigned char>(row.bits), 0x21, 0x01, 0x06}));
        const Bytes& value = seen[1];
        // P2 is the 07 the card answered to the first command, which shows that the reference is
        // carried over and not assumed.
        EXPECT_EQ(Bytes(value.begin(), value.begin() + 5),
                  (Bytes{0x80, 0x3C, 0x06, 0x07, static_cast<unsigned char>(row.length)}));
    }
}

TEST_F(Jc2Layout, TheImportBufferIsDeletedAfterEveryImportAndUnwrap)
{
    // The buffer holds the key in plain: a deletion the card refuses is asked again, and a buffer
    // that still stays is overwritten before the call answers.
    const struct
    {
        const char* name;
        const char* answer; // to 80 3C
        int refusals;       // of the buffer's deletion after it
        bool ok;
    } rows[] = {{"import accepted", "05 9000", 0, true},
                {"import refused", "6A80", 0, false},
                {"deletion refused once", "05 9000", 1, true},
                {"deletion refused twice", "05 9000", 2, false},
                {"import refused, deletion refused twice", "6A80", 2, false}};
    for (const auto& row : rows)
    {
        // Import and unwrap share the buffer and its clean-up, so each row runs for both. They
        // differ on the wire in P1 of the 3C command: 03 for an import, 02 for an unwrap.
        for (int unwrap = 0; unwrap < 2; ++unwrap)
        {
            script->seen.clear();
            script->byIns[0x3C] = {row.answer};
            // The first deletion is of a buffer an earlier import left.
            script->byIns[0xE4] = {"9000"};
            // The refusals queue up behind the 9000 that the deletion before the import uses up.
            // With one refusal the second attempt finds the queue empty and succeeds; with two,
            // both attempts fail.
            for (int i = 0; i < row.refusals; ++i)
                script->byIns[0xE4].push_back("6581");
            CPrKJavaCardV2 file(card.get());
            // The blob and the wrapped key are both 40 bytes and contain no zero byte, so 40 zeros
            // in the last update can only come from the overwriting and not from the key data.
            file.mKeyBlob = Fill(40, 0x8A);
            unsigned char ref = 0xFF;
            const bool ok = unwrap ? file.UnwrapPrivateKey(Fill(40, 0x8B), ref) : file.ImportPrivateKey(ref);
            // The result covers the clean-up too: an import the card accepted still reports
            // failure when the buffer could not be deleted.
            EXPECT_EQ(ok, row.ok) << row.name << (unwrap ? " (unwrap)" : "");
            const int import = IndexOf(script->seen, 0x80, 0x3C);
            ASSERT_GE(import, 0) << row.name;
            EXPECT_EQ(script->seen[import][2], unwrap ? 0x02 : 0x03) << row.name;
            // Created before, the buffer is written, then deleted after the command.
            const int create = IndexOf(script->seen, 0x80, 0xE0);
            ASSERT_GE(create, 0);
            EXPECT_LT(create, import);
            const int deleted = IndexOf(script->seen, 0x80, 0xE4, import);
            ASSERT_GT(deleted, import) << row.name;
            // Compared from the length byte on: two data bytes naming file AE09. This ties the
            // deletion to the buffer and not to some other file.
            EXPECT_EQ(Bytes(script->seen[deleted].begin() + 4, script->seen[deleted].end()),
                      (Bytes{0x02, 0xAE, 0x09}))
                << row.name;
            if (row.ok)
            {
                EXPECT_EQ(ref, 5);
            }
            int deletions = 0;
            for (std::size_t i = import + 1; i < script->seen.size(); ++i)
                deletions += script->seen[i][1] == 0xE4 ? 1 : 0;
            // One deletion if it works at once, two if the first is refused, and no third: min(0 +
            // 1, 2) = 1, min(1 + 1, 2) = 2, min(2 + 1, 2) = 2.
            EXPECT_EQ(deletions, std::min(row.refusals + 1, 2)) << row.name;
            const Bytes* last = script->Last(0xD6);
            ASSERT_NE(last, nullptr);
            // The size is tested first, so the count runs over exactly 40 data bytes after the
            // header. When a deletion went through, the last update is still the one that filled
            // the buffer, and nothing is overwritten.
            const bool wiped = last->size() == 5 + 40 && std::count(last->begin() + 5, last->end(), 0) == 40;
            EXPECT_EQ(wiped, row.refusals >= 2) << row.name;
        }
    }
}

// Instruction 39 tells the kind by P1, 00 for the pair, 01 public, 02 private and 03 secret, with
// the key's reference in P2. A wrong P1 would delete a different key under the same number 4.
TEST_F(Jc2Layout, KeyDeletionsAndGenerationAddressTheKeyByKind)
{
    script->seen.clear();
    CPrKJavaCardV2 prk(card.get());
    CPuKJavaCardV2 puk(card.get());
    CSKJavaCardV2 sk(card.get());
    EXPECT_TRUE(prk.DeleteKeyPair(4));
    EXPECT_TRUE(prk.DeletePrivateKey(4));
    EXPECT_TRUE(puk.DeletePublicKey(4));
    EXPECT_TRUE(sk.DeleteSecretKey(4));
    EXPECT_TRUE(prk.DisablePrivateKeyWrapping(4));
    EXPECT_FALSE(puk.UpdatePublicKey(4)) << "nothing to rewrite a public key with";
    const std::vector<Bytes> expected = {{0x80, 0x39, 0x00, 0x04},
                                         {0x80, 0x39, 0x02, 0x04},
                                         {0x80, 0x39, 0x01, 0x04},
                                         {0x80, 0x39, 0x03, 0x04},
                                         {0x80, 0x3C, 0x05, 0x04}};
    // The whole record is compared, so the order counts, and so does the absence of a sixth
    // command: the refused public key update sent nothing.
    EXPECT_EQ(Unchannelled(script->seen), expected);

    // A refused generation reads no public key.
    script->seen.clear();
    script->byIns[0x46] = {"6A84"};
    EXPECT_FALSE(puk.GenerateKeyPair(2048, 4));
    EXPECT_EQ(Unchannelled(script->seen), (std::vector<Bytes>{{0x00, 0x46, 0x00, 0x04}}));
    script->seen.clear();
    // The refusal queued above is used up, so this generation succeeds. The public key is then
    // read in two commands, the modulus first and the exponent second; swapped reads would swap
    // the two fields.
    script->byIns[0x3A] = {"C1C2 9000", "03 9000"};
    EXPECT_TRUE(puk.GenerateKeyPair(2048, 4));
    EXPECT_EQ(puk.mModulus, H("C1C2"));
    EXPECT_EQ(puk.mPublicExponent, H("03"));
}
} // namespace

TEST_F(Jc2Layout, AdministrationCommandsOnTheWire)
{
    CJavaCardV2Layout layout(card.get());
    const CBinString so = H("0103020101");
    const CBinString user = H("0103020102");
    unsigned char ref = 0;
    // Small numbers are packed into P1 and P2. CREATE PIN with the flag, 5 tries and lengths 4 to
    // 8 gives 0x80 | 5 = 85 and 48. A maximum of 0x1F keeps its low nibble F, so 6 and 0x1F give
    // 6F and do not spill into the minimum.
    const struct
    {
        const char* name;
        // The calls capture by reference, so they write to the one ref that the loop resets and
        // checks.
        std::function<RV()> call;
        const char* apdu;
        int keyRef; // -1: none answered
    } rows[] = {
        {"INITIALIZE CARD: SO PIN 4..8, 3 tries",
         [&] { return layout.InitializeCard(4, 8, 3, H("3837363534333231"), 0x40, 6, 0x0C); },
         "80AE00000D 4803 3837363534333231 40060C", -1},
        {"CREATE PIN: flag, 5 tries, 4..8", [&] { return layout.CreatePIN(true, 5, 4, 8, so, ref); },
         "80308548 07 03050103020101 01", 7},
        {"CREATE PIN: lengths cut to their nibbles",
         [&] { return layout.CreatePIN(false, 3, 6, 0x1F, user, ref); }, "8030036F 07 03050103020102 01", 7},
        {"CREATE FINGERPRINT hybrid", [&] { return layout.CreateFingerprint(false, 5, true, so, ref); },
         "80310502 07 09050103020101 01", 7},
        {"CREATE FINGERPRINT", [&] { return layout.CreateFingerprint(true, 5, false, so, ref); },
         "80318501 07 09050103020101 01", 7},
        {"CREATE AUTH KEY", [&] { return layout.CreateAuthKey(false, 3, so, ref); },
         "80360301 07 0A050103020101 01", 7},
        {"DELETE AUTH OBJ", [&] { return layout.DeleteAuthObj(3); }, "80330003", -1},
        {"CREATE DF", [&] { return layout.CreateDF(0x4302, 0x20, so); },
         "80E04302 11 100120 110101 12020020 08050103020101", -1},
        {"DELETE DF", [&] { return layout.DeleteDF(0x4302); }, "80E40000 02 4302", -1},
        {"DELETE MF", [&] { return layout.DeleteMF(); }, "80E40000 02 3F00", -1},
        {"secure messaging on", [&] { return layout.SetSecureMessaging(true); }, "803F0100", -1},
        {"secure messaging off", [&] { return layout.SetSecureMessaging(false); }, "803F0000", -1},
    };
    for (const auto& row : rows)
    {
        script->seen.clear();
        // Reset, or the 7 left by an earlier row would hide a call that never stores its
        // reference.
        ref = 0;
        // The instruction to script is read from the expected command itself: 80308548 gives 30.
        // The single byte 07 is the reference of the new object.
        if (row.keyRef >= 0)
            script->byIns[CardEmu::FromHex(row.apdu)[1]] = {"07 9000"};
        EXPECT_EQ(row.call(), RV_OK) << row.name;
        // Exactly one command per call: these methods neither select a file before nor clean up
        // afterwards, so the caller has to have the right DF selected.
        ASSERT_EQ(script->seen.size(), 1u) << row.name;
        EXPECT_EQ(CardEmu::ToHex(Unchannelled(script->seen)[0], '\0'),
                  CardEmu::ToHex(CardEmu::FromHex(row.apdu), '\0'))
            << row.name;
        if (row.keyRef >= 0)
        {
            EXPECT_EQ(ref, row.keyRef) << row.name;
        }
    }

    // A creation answered without its one byte is a failure; a refusal is the card's.
    script->byIns[0x30] = {"9000"};
    // The card reports success here but gives no reference, and without one the caller could not
    // address the new PIN.
    EXPECT_NE(layout.CreatePIN(false, 3, 4, 8, so, ref), RV_OK);
    script->byIns[0x30] = {"6982"};
    EXPECT_NE(layout.CreatePIN(false, 3, 4, 8, so, ref), RV_OK);
}

TEST_F(Jc2Layout, AppletVersionIsFourBytesAsTheyCome)
{
    CJavaCardV2Layout layout(card.get());
    unsigned char v[4] = {9, 9, 9, 9};
    // Two answers are queued for two calls. The second has a success status but two bytes instead
    // of four, and must leave the version from the first call in place.
    script->byIns[0xCA] = {"02010304 9000", "0201 9000"};
    ASSERT_EQ(layout.GetAppletVersion(v[0], v[1], v[2], v[3]), RV_OK);
    EXPECT_EQ(Bytes(v, v + 4), (Bytes{2, 1, 3, 4}));
    EXPECT_NE(layout.GetAppletVersion(v[0], v[1], v[2], v[3]), RV_OK) << "two bytes";
    EXPECT_EQ(Bytes(v, v + 4), (Bytes{2, 1, 3, 4})) << "outputs untouched";
    EXPECT_EQ(CardEmu::ToHex(Unchannelled(script->seen)[0], '\0'), "00CA010304");
}

} // namespace jc2layout_test
