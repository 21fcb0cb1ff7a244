// The PKCS#15 card image: the fixed files at their identifiers with the contents the token library
// writes itself, object values where their entries point, PINs guarding writes and private files,
// and the counting card underneath.
#include "cardemu/DerBytes.h"
#include "cardemu/Pkcs15Image.h"
#include "cardemu/Pkcs15PinDates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

using namespace CardEmu;
using namespace CardEmu::Pkcs15;

namespace
{
// Returns the whole answer with the status word at its end, so a comparison with "9000" also says
// that no data came back.
Bytes Send(Card& card, const std::string& apdu)
{
    return card.Transmit(FromHex(apdu));
}

// Gives the digits without a separator, in the upper case that the expected strings use.
std::string Hex(const Bytes& b)
{
    return ToHex(b, '\0');
}

// Keeps leading zeros, because the result is pasted into commands as P1 P2 or as a file
// identifier: 0x0080 gives "0080".
std::string Hex4(std::uint16_t v)
{
    return Hex({static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)});
}

// READ BINARY of the selected EF through the APDU interface, in 128-byte pieces.
Bytes ReadAll(Card& card, std::uint16_t fid, std::size_t offset, std::size_t length)
{
    // Selects the EF itself, so the caller needs the application selected, and the PIN verified
    // where the file asks for one. The selection stays on this EF afterwards.
    Bytes out;
    const Bytes selected = Send(card, "00A4020C02" + Hex4(fid));
    EXPECT_EQ(Hex(selected), "9000") << Hex4(fid);
    while (out.size() < length)
    {
        const std::size_t at = offset + out.size();
        // The last piece is cut to what is left: 300 bytes are read as 128, 128 and 44.
        const std::size_t n = std::min<std::size_t>(length - out.size(), 128);
        Bytes r =
            Send(card, "00B0" + Hex4(static_cast<std::uint16_t>(at)) + Hex({static_cast<std::uint8_t>(n)}));
        EXPECT_EQ(Hex(Bytes(r.end() - 2, r.end())), "9000");
        // The last two bytes are the status word and must not get into the value.
        out.insert(out.end(), r.begin(), r.end() - 2);
    }
    return out;
}

// Splits a directory file into its top-level elements. It stops at the 00 end marker, at the end
// of the bytes or at the first element that cannot be read, and returns what it has up to there. A
// damaged entry therefore shows as too small a count.
std::vector<Der::Element> Entries(const Bytes& directory)
{
    std::vector<Der::Element> out;
    for (std::size_t at = 0; at < directory.size() && directory[at] != 0x00;)
    {
        auto e = Der::Read(directory, at);
        if (!e)
            break;
        // Steps over tag, length and content together, so the next round starts on the next
        // entry's tag.
        at += e->whole.size();
        out.push_back(*e);
    }
    return out;
}

// The description is made once and shared by all tests of this fixture, while each test makes its
// own card from it. A test that needs other settings has to change a copy, or it would alter what
// later tests see.
class Pkcs15Image : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { demo = new Description(Demo()); }
    static void TearDownTestSuite()
    {
        delete demo;
        demo = nullptr;
    }
    static Description* demo;
};
Description* Pkcs15Image::demo = nullptr;
} // namespace

TEST(Pkcs15Encoders, WriteWhatTheLibraryWritesByteForByte)
{
    // The lengths can be checked by hand: the path with range holds 4 bytes of identifier, 3 of
    // offset and 4 of length, 11 in all, hence 30 0B. A length of 128 is written 00 80, since a
    // lone 80 would be a negative INTEGER.
    const struct
    {
        const char* what;
        Bytes got;
        const char* want;
    } cases[] = {
        {"ODF", Odf(),
         "A00630040402440"
         "0A106300404024401A306300404024403A406300404024404A706300404024407A80630040402440800"},
        {"TokenInfo", TokenInfo({0x01, 0x02}, "Dunvale", "Token"),
         "301B020100040201020C0744756E76616C658005546F6B656E03020450"},
        {"path without range", Path({0x44, 0x00}), "3004040244 00"},
        {"path with range", Path({0x43, 0x00}, Placement{0x4300, 0, 512}), "300B04024300020100800202 00"},
        {"UnusedSpace", UnusedSpace({{0x4300, 0, 1000}, {0x4301, 0, 2000}}, 0x82),
         "3010300B04024300020100800203E8040182"
         "3010300B04024301020100800207D004018200"},
        {"UnusedSpace, 128 bytes", UnusedSpace({{0x4300, 0, 128}}, 0x05),
         "3010300B04024300020100800200800401 05 00"},
    };
    // The expected text goes through FromHex and back, so the blanks that set off parts of it do
    // not count in the comparison.
    for (const auto& c : cases)
        EXPECT_EQ(Hex(c.got), Hex(FromHex(c.want))) << c.what;
}

TEST_F(Pkcs15Image, TheApplicationIsSelectedByItsAidAndHoldsTheFixedFiles)
{
    auto card = MakeCard(*demo);
    EXPECT_EQ(Hex(Send(*card, "00A4040C0CA000000063504B43532D3135")), "9000");
    for (std::uint16_t fid :
         {kOdf, kTokenInfo, kUnusedSpace, kPrKdf, kPuKdf, kSkdf, kCdf, kDodf, kAodf, kPublicObjects,
          kPrivateObjects, kKeyFile, kCertificateSpace, kDataObjectSpace, kAuthObjectPolicy})
        EXPECT_EQ(Hex(Send(*card, "00A4020C02" + Hex4(fid))), "9000") << Hex4(fid);
    // The second directories and the multi-factor file exist only when the description asks for them.
    for (std::uint16_t fid : {kSecondPrKdf, kSecondCdf, kMultiFactorInfo})
        EXPECT_EQ(Hex(Send(*card, "00A4020C02" + Hex4(fid))), "6A82") << Hex4(fid);
    // Directory files are read up to their end marker; the rest of the file is 00.
    EXPECT_EQ(ReadAll(*card, kOdf, 0, 49), Odf());
    // The key file begins with a single byte, the number of RSA keys from the description.
    EXPECT_EQ(ReadAll(*card, kKeyFile, 0, 1), Bytes{demo->rsaKeyCount});
    // A DER INTEGER of two bytes, 012C, which is 300. This file depends on the description's
    // pinTimeout: DescriptionsShapeTheImage clears that and the file is gone.
    EXPECT_EQ(Hex(ReadAll(*card, kAuthObjectPolicy, 0, 4)), "0202012C");
}

TEST_F(Pkcs15Image, DirectoryEntriesPointAtTheValuesTheyDescribe)
{
    auto card = MakeCard(*demo);
    ASSERT_EQ(Hex(Send(*card, "00A4040C0CA000000063504B43532D3135")), "9000");

    // AODF: the user PIN (own id 82, changed by the SO 81) and the SO PIN.
    const auto pins = Entries(card->Written(kAodf));
    // The entries follow the order of demo->pins, so index 0 is the user PIN here and in the other
    // tests.
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0].whole, PinEntry(demo->pins[0]));
    const auto userClass = Der::Children(pins[0].content);
    ASSERT_GE(userClass.size(), 3u);
    // A SEQUENCE holding one OCTET STRING of one byte, the PIN's own id 82.
    EXPECT_EQ(Hex(userClass[1].whole), "3003040182");
    // The id of the PIN that may change this one is the last element of the first part, so it is
    // found with back() and not by an index.
    EXPECT_EQ(Hex(Der::Children(userClass[0].content).back().whole), "040181");

    // The certificate entry's path gives the certificate's bytes in 4604.
    const Placement& cert = card->CertificateValue(0);
    EXPECT_EQ(cert.fid, kCertificateSpace);
    // Read back through the card by offset and length, without a PIN, so the entry, the placement
    // and the stored bytes have to agree.
    EXPECT_EQ(ReadAll(*card, kCertificateSpace, cert.offset, cert.length), demo->certificates[0].der);
    const auto cdf = Entries(card->Written(kCdf));
    ASSERT_EQ(cdf.size(), 1u);
    EXPECT_EQ(cdf[0].whole, CertificateEntry(demo->certificates[0], cert));

    // The public key in 4300 and the data object in 4607.
    const Placement& pub = card->PublicKeyValue(0);
    // The value lies at the start of its file. The UnusedSpace check at the end relies on that, as
    // it takes pub.length for the start of the free part and publicSpace - pub.length for its
    // size. The certificate and the data object are treated alike.
    EXPECT_EQ(ReadAll(*card, kPublicObjects, pub.offset, pub.length), demo->keys[0].key.publicKey);
    const Placement& data = card->DataObjectValue(0);
    EXPECT_EQ(ReadAll(*card, kDataObjectSpace, data.offset, data.length), demo->dataObjects[0].value);

    // The private key entry names the key by reference and has the empty path.
    const auto prk = Entries(card->Written(kPrKdf));
    ASSERT_EQ(prk.size(), 1u);
    const auto prkParts = Der::Children(prk[0].content);
    // The checks below index parts 1 and 3, so the count has to hold first.
    ASSERT_EQ(prkParts.size(), 4u);
    // INTEGER 1, the key reference. The signing test names the same key by 84 01 01.
    EXPECT_EQ(Hex(Der::Children(prkParts[1].content).back().whole), "020101");
    // A SEQUENCE around an OCTET STRING of length 0: the path is present but empty.
    EXPECT_EQ(Hex(Der::Children(Der::Children(prkParts[3].content)[0].content)[0].whole), "30020400");

    // UnusedSpace: what is left behind each value, and the whole private file.
    EXPECT_EQ(card->Written(kUnusedSpace),
              UnusedSpace({{kPublicObjects, pub.length, demo->publicSpace - pub.length},
                           {kPrivateObjects, 0, demo->privateSpace},
                           {kCertificateSpace, cert.length, demo->certificateSpace - cert.length},
                           {kDataObjectSpace, data.length, demo->dataObjectSpace - data.length}},
                          0x82));
}

TEST_F(Pkcs15Image, WritesAndThePrivateFileNeedTheUserPin)
{
    auto card = MakeCard(*demo);
    ASSERT_EQ(Hex(Send(*card, "00A4040C0CA000000063504B43532D3135")), "9000");
    ASSERT_EQ(Hex(Send(*card, "00A4020C024301")), "9000");
    // SELECT succeeds without a PIN, and only the reading is refused.
    EXPECT_EQ(Hex(Send(*card, "00B0000004")), "6982");
    ASSERT_EQ(Hex(Send(*card, "00A4020C024400")), "9000");
    EXPECT_EQ(Hex(Send(*card, "00D600000100")), "6982");

    // Reference 82 is the user PIN, sent padded. The same write that failed just above must now
    // pass, so the PIN is the only difference between the two.
    EXPECT_EQ(Hex(Send(*card, "0020008208" + Hex(demo->pins[0].Padded()))), "9000");
    EXPECT_EQ(Hex(Send(*card, "00D600000100")), "9000");
    // The write left 4400 as the current EF, so the private file has to be selected again before
    // it can be read.
    ASSERT_EQ(Hex(Send(*card, "00A4020C024301")), "9000");
    // Four 00 bytes and the status word: the demo puts no value into the private file.
    EXPECT_EQ(Hex(Send(*card, "00B0000004")), "000000009000");
    // A wrong SO PIN costs one of its tries.
    Pin wrong = demo->pins[1];
    // Changes a copy, so the shared description keeps the right PIN and the reference and padding
    // stay as they were.
    wrong.value = "0000";
    // The low digit of 63C2 is the number of tries left, 2, which has to match the card's own
    // counter on the next line.
    EXPECT_EQ(Hex(Send(*card, "0020008108" + Hex(wrong.Padded()))), "63C2");
    EXPECT_EQ(card->Pins().TriesLeft(0x81), 2);
}

TEST_F(Pkcs15Image, TheCardCountsWhatReachedItsContacts)
{
    auto card = MakeCard(*demo);
    Send(*card, "00A4040C0CA000000063504B43532D3135");
    Send(*card, "00A4020C024400");
    Send(*card, "00B0000080");
    Send(*card, "00B0008080");
    Send(*card, "00A4020C024404");
    // Three SELECTs and two READ BINARYs. The SELECT by AID counts in the total, though it belongs
    // to no file identifier.
    EXPECT_EQ(card->Count(), 5u);
    EXPECT_EQ(card->Count(0xB0), 2u);
    EXPECT_EQ(card->CountSelects(kPrKdf), 1u);
    EXPECT_EQ(card->CountSelects(kCdf), 1u);
    EXPECT_EQ(card->CountSelects(kAodf), 0u);
    card->ClearCounts();
    EXPECT_EQ(card->Count(), 0u);
}

TEST_F(Pkcs15Image, DescriptionsShapeTheImage)
{
    // A copy, because the description in demo is shared with the other tests.
    Description d = *demo;
    d.keys[0].inSecondDirectory = true;
    d.certificates[0].inSecondDirectory = true;
    d.multiFactorInfo = FromHex("040182");
    d.pinTimeout.reset();
    // A given ODF is stored as it stands. It is not checked against the files the card really has,
    // so a test can make the two disagree.
    d.odf = FromHex("A8063004040250150000"); // names other identifiers
    auto card = MakeCard(d);
    EXPECT_EQ(Entries(card->Written(kSecondPrKdf)).size(), 1u);
    EXPECT_EQ(Entries(card->Written(kSecondCdf)).size(), 1u);
    // The entries move to the second directories and are not written twice, so the first ones are
    // left empty.
    EXPECT_TRUE(Entries(card->Written(kPrKdf)).empty());
    EXPECT_TRUE(Entries(card->Written(kCdf)).empty());
    EXPECT_EQ(Hex(card->Written(kMultiFactorInfo)), "040182");
    // Without a timeout the file is missing altogether, and Ef reports that by throwing.
    EXPECT_THROW(card->Ef(kAuthObjectPolicy), std::out_of_range);
    EXPECT_EQ(card->Written(kOdf), *d.odf);

    Description tooSmall = *demo;
    // The certificate does not fit into 100 bytes. MakeCard has to refuse such a description and
    // not cut the value short.
    tooSmall.certificateSpace = 100;
    EXPECT_THROW(MakeCard(tooSmall), std::invalid_argument);
}

TEST_F(Pkcs15Image, TheListedKeySignsOnceItsPinIsVerified)
{
    auto card = MakeCard(*demo);
    const KeyPair& key = demo->keys[0];
    // The card must hold the described key under the reference that its directory entry gives.
    EXPECT_EQ(card->Crypto().Modulus(key.keyReference), key.key.modulus);
    const std::string selectApplication = "00A4040C0CA000000063504B43532D3135";
    // Fifteen bytes of SHA-1 DigestInfo header and a made-up digest of twenty AA bytes, 35 in all.
    // The card signs this block as it is, so no message has to be hashed.
    const std::string digestInfo = "3021300906052B0E03021A05000414" + std::string(40, 'A'); // SHA-1
    // Two hex digits make one byte, so the length is half the text: 70 digits give 23 hex. The
    // closing 00 asks for the signature.
    const std::string sign =
        "00881000" + Hex({static_cast<std::uint8_t>(digestInfo.size() / 2)}) + digestInfo + "00";
    ASSERT_EQ(Hex(Send(*card, selectApplication)), "9000");
    // Selects the key for the signature that follows. Doing this before the PIN makes 6982 on the
    // next command speak of the missing login and not of a missing key.
    ASSERT_EQ(Hex(Send(*card, "002241A406840101800102")), "9000");
    EXPECT_EQ(Hex(Send(*card, sign)), "6982");

    // VERIFY leaves the chosen key in place, so the same command can follow without choosing it
    // again.
    ASSERT_EQ(Hex(Send(*card, "0020008208" + Hex(demo->pins[0].Padded()))), "9000");
    const Bytes answer = Send(*card, sign);
    ASSERT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
    const Bytes signature(answer.begin(), answer.end() - 2);

    // The certificate's public key recovers what was signed.
    const unsigned char* p = key.key.publicKey.data();
    // d2i_PublicKey moves the pointer it is given past what it has read, so it gets a separate
    // variable and not the buffer's own start.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.key.publicKey.size())), EVP_PKEY_free);
    ASSERT_NE(pub, nullptr);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    // The context has to be initialised for recovery before its padding can be set.
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes recovered(signature.size());
    // Goes in as the size of the buffer and comes back as the number of bytes recovered. The
    // buffer is as long as the signature, which is more than the 35 bytes expected, so it is cut
    // to n before the comparison.
    size_t n = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, signature.data(), signature.size()),
              1);
    recovered.resize(n);
    EXPECT_EQ(Hex(recovered), digestInfo);

    // Selecting the application ends the login, as the maker's applets do.
    ASSERT_EQ(Hex(Send(*card, selectApplication)), "9000");
    // The key is chosen again after the new SELECT, which leaves the lost login as the reason for
    // the refusal below.
    ASSERT_EQ(Hex(Send(*card, "002241A406840101800102")), "9000");
    EXPECT_EQ(Hex(Send(*card, sign)), "6982");
}

// Certificate entries as a test describes them: private ones in 4301 behind the user PIN, entries
// naming another issuer or serial number or none, attribute certificates as [0] entries.
TEST_F(Pkcs15Image, CertificateEntriesNameWhatTheDescriptionSays)
{
    const Bytes der = demo->certificates[0].der;
    const auto fields = Der::ReadCertificate(der);
    ASSERT_TRUE(fields);
    // One change to the demo certificate and what its directory entry must then show. The changes
    // are plain function pointers, so the lambdas below may not capture anything.
    struct Case
    {
        const char* name;
        void (*shape)(Certificate&);
        std::uint8_t entryTag;
        bool hasIssuer;
        std::string serial; // whole INTEGER in the entry; empty: none
    };
    // The whole INTEGER with tag and length, so that it can be compared with the entries' bytes as
    // it stands.
    const std::string ownSerial = Hex(fields->serialNumber);
    // An untouched field is filled from the certificate, while one set to empty bytes is left out
    // of the entry. Serial 020100, a zero, is therefore written and is not taken for a missing
    // one.
    const Case cases[] = {
        {"as the certificate says", [](Certificate&) {}, 0x30, true, ownSerial},
        {"no issuer", [](Certificate& c) { c.issuer = Bytes{}; }, 0x30, false, ownSerial},
        {"no serial", [](Certificate& c) { c.serialNumber = Bytes{}; }, 0x30, true, ""},
        {"serial 00", [](Certificate& c) { c.serialNumber = FromHex("020100"); }, 0x30, true, "020100"},
        {"attribute certificate",
         [](Certificate& c)
         {
             c.attribute = true;
             c.serialNumber = FromHex("020105");
         },
         0xA0, false, "020105"},
    };
    for (const Case& c : cases)
    {
        // Each case starts from a fresh copy, so the changes do not add up.
        Description d = *demo;
        c.shape(d.certificates[0]);
        auto card = MakeCard(d);
        const std::vector<Der::Element> entries = Entries(card->Written(kCdf));
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].tag, c.entryTag) << c.name;
        const std::string entry = Hex(entries[0].whole);
        // The subject is the issuer too: look for the issuer in its [0].
        EXPECT_EQ(entry.find(Hex(Der::Tlv(0xA0, fields->issuer))) != std::string::npos, c.hasIssuer)
            << c.name;
        // With no serial number expected, the thing to rule out is the certificate's own number
        // being filled in after all.
        if (!c.serial.empty())
            EXPECT_NE(entry.find(c.serial), std::string::npos) << c.name;
        else
            EXPECT_EQ(entry.find(ownSerial), std::string::npos) << c.name;
    }
}

TEST_F(Pkcs15Image, APrivateCertificateIsReadOnlyAfterTheUserPin)
{
    Description d = *demo;
    // The private flag alone moves the value from the certificate file 4604 into 4301, where
    // reading needs the user PIN.
    d.certificates[0].flags = kPrivate | kModifiable;
    auto card = MakeCard(d);
    const Placement& value = card->CertificateValue(0);
    EXPECT_EQ(value.fid, kPrivateObjects);
    ASSERT_EQ(Hex(Send(*card, "00A4040C0CA000000063504B43532D3135")), "9000");
    ASSERT_EQ(Hex(Send(*card, "00A4020C02" + Hex4(kPrivateObjects))), "9000");
    EXPECT_EQ(Hex(Send(*card, "00B0000010")), "6982");
    ASSERT_EQ(Hex(Send(*card, "0020008208" + Hex(d.pins[0].Padded()))), "9000");
    // ReadAll selects the file again, and the login outlasts that.
    EXPECT_EQ(ReadAll(*card, kPrivateObjects, value.offset, value.length), d.certificates[0].der);
}

TEST_F(Pkcs15Image, APinDateChangesOnACardInUse)
{
    auto card = MakeCard(*demo);
    // Fifteen characters, which gives the header 18 0F looked for below: tag 18 for a
    // GeneralizedTime and 0F for its length.
    const std::string date = "20261224183000Z";
    const std::string dateHex = Hex(Bytes(date.begin(), date.end()));
    // Makes sure the date is not there beforehand, as finding it later would otherwise prove
    // nothing.
    EXPECT_EQ(Hex(card->Ef(kAodf).data()).find(dateHex), std::string::npos);
    SetPinLastChange(*card, 0x81, date);
    const std::string aodf = Hex(card->Ef(kAodf).data());
    EXPECT_NE(aodf.find("180F" + dateHex), std::string::npos);
    // Entries stops at the first element it cannot read, so an unchanged count also shows that the
    // lengths around the new date still fit.
    EXPECT_EQ(Entries(card->Ef(kAodf).data()).size(), demo->pins.size());
    // No PIN has reference 99, and that is reported by an exception and not passed over.
    EXPECT_THROW(SetPinLastChange(*card, 0x99, date), std::invalid_argument);
}
