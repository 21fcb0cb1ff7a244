// The card token's objects over the emulated Java Card v2 demo token, through
// pcscd and vpcd: what loads when, what the certificate cache spares the
// card, and the token cache stamp that tells every run of the library when
// the card's digital IDs changed. A "next run" is a new application and slot
// over a registry read again from its file.
#include <memory>
#include <optional>
#include <string>

#include "AppletStatement.h"
#include "CapiStoreTokenSlot.h"
#include "CardTokenSlot.h"
#include "CardTokenTestSupport.h"
#include "CredManBinding.h"
#include "CredentialManager.h"
#include "CryptoAPI.h"
#include "CertTestHome.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "RegHelpers.h"
#include "SmartcardLock.h"
#include "Regwrapper.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Pkcs15PinDates.h"
#include "dunvale_vendor.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace
{
using tokentest::ToBytes;

std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

CardEmu::Bytes Value(CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    // As an application asks: a listed certificate reads its value then.
    if (object.GetAttributeStorage() && object.GetAttributeStorage()->LoadAttributeValue(&a, 1) != CKR_OK)
        return {};
    if (object.GetAttributeValueRef(&a, 1) != CKR_OK || !a.pValue)
        return {};
    const unsigned char* p = static_cast<const unsigned char*>(a.pValue);
    return CardEmu::Bytes(p, p + a.ulValueLen);
}

// A self-signed certificate from openssl req, with -addext arguments.
CardEmu::Bytes MakeCertificate(const std::string& dir, const std::string& name, const std::string& extensions)
{
    const std::string der = dir + "/" + name + ".der";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/" + name +
        ".key -subj /CN=" + name + " " + extensions + " -outform DER -out " + der + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(der, std::ios::binary);
    return CardEmu::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CardObjectsPcsc : public cardtest::PcscCardTest
{
  protected:
    // The certificate store follows HOME, the registry too once DUNVALE_HOME is gone.
    void Prepare() override
    {
        home = std::make_unique<certtest::CHome>();
        // The built-in credential manager, as C_Initialize binds it.
        ASSERT_TRUE(LoadCredMan(nullptr));
    }
    void Restore() override
    {
        Regwrapper::Discard();
        home.reset();
    }
    void TearDown() override
    {
        slot.reset();
        application.reset();
        cardtest::PcscCardTest::TearDown();
    }

    void InsertToken(const std::function<void(CardEmu::Pkcs15::Description&)>& adjust = {})
    {
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                      nullptr, 1024, adjust);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    }
    std::vector<CPkcs11Object*> Objects(CK_OBJECT_CLASS objectClass)
    {
        std::vector<CPkcs11Object*> out;
        if (CPkcs11Object* first = slot->FirstObject())
        {
            CPkcs11Object* o = first;
            do
            {
                if (o->GetObjectClass() == objectClass)
                    out.push_back(o);
                o = o->Next();
            } while (o != first);
        }
        return out;
    }
    // READ BINARY commands while the file was the current one.
    size_t ReadsOf(std::uint16_t fid)
    {
        size_t reads = 0;
        bool current = false;
        for (const CardEmu::CountingCard::Seen& seen : token->Received())
        {
            if (seen.ins == 0xA4)
                current = seen.data.size() >= 2 && seen.data[seen.data.size() - 2] == (fid >> 8) &&
                          seen.data[seen.data.size() - 1] == (fid & 0xFF);
            else if (seen.ins == 0xB0 && current)
                ++reads;
        }
        return reads;
    }
    // A slot as a new run of the library makes it: its own application, the registry read again.
    void NextRun()
    {
        slot.reset();
        application.reset();
        ASSERT_EQ(Regwrapper::ERROR_SUCCESS, Regwrapper::Discard());
        application = std::make_unique<CP15Application>(card);
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
        ASSERT_TRUE(tokentest::RecognisedWithin(*slot));
        ASSERT_TRUE(slot->IsTokenOperational());
    }
    std::string Serial() { return Text(slot->TokenInfo().serialNumber); }
    CBinString StoredStamp() { return certtest::StoredLastChange<CBinString>(Serial()); }
    size_t ObjectCount()
    {
        size_t n = 0;
        if (CPkcs11Object* first = slot->FirstObject())
        {
            CPkcs11Object* o = first;
            do
            {
                ++n;
                o = o->Next();
            } while (o != first);
        }
        return n;
    }
    void SetSoPinDate(const std::string& text)
    {
        CardEmu::Pkcs15::SetPinLastChange(*token, CardEmu::Jc2Applet::kSoPin, text);
    }

    std::unique_ptr<certtest::CHome> home;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::unique_ptr<CP15Application> application;
    std::unique_ptr<CCardTokenSlot> slot;
};

TEST_F(CardObjectsPcsc, DigitalIdsResynchroniseOnlyWhenTheCardStampChanged)
{
    ASSERT_NO_FATAL_FAILURE(InsertToken());
    SetSoPinDate("20261201101010Z");
    ASSERT_NO_FATAL_FAILURE(NextRun());
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(CBinString("20261201101010Z"), StoredStamp());
    // The resynchronisation read the private key directory.
    EXPECT_GT(token->CountSelects(0x4400), 0u);
    const size_t objects = ObjectCount();
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(objects, ObjectCount());
    EXPECT_EQ(0u, token->CountSelects(0x4400));

    // The next run finds the stamp it left and leaves the digital IDs alone.
    ASSERT_NO_FATAL_FAILURE(NextRun());
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(0u, token->CountSelects(0x4400));
    EXPECT_EQ(0u, ObjectCount());

    // Another program changed the card: the run after resynchronises.
    SetSoPinDate("20261202111111Z");
    ASSERT_NO_FATAL_FAILURE(NextRun());
    token->ClearCounts();
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_GT(token->CountSelects(0x4400), 0u);
    EXPECT_EQ(CBinString("20261202111111Z"), StoredStamp());
}

// A certificate or private key made or deleted on the card dates the SO PIN's entry: every run,
// this one included, resynchronises at its next look.
TEST_F(CardObjectsPcsc, ACardChangeDatesTheSoPinAndForcesAResynchronisation)
{
    ASSERT_NO_FATAL_FAILURE(InsertToken());
    SetSoPinDate("20200101000000Z");
    ASSERT_NO_FATAL_FAILURE(NextRun());
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    ASSERT_EQ(CBinString("20200101000000Z"), StoredStamp());
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    ASSERT_EQ(CKR_OK, slot->LoginUser(pin, sizeof pin));
    {
        TarskCard::CSmartcardLock lock(card, true, true, false, slot->GetAuthenticator());
        ASSERT_TRUE(lock.OK());
        slot->SetCardLastChange();
    }
    EXPECT_EQ(CBinString("fOrCeReSyNc"), StoredStamp());
    const CBinString dated = slot->GetCardLastChange();
    // The time and six random digits: no other write leaves the same stamp.
    EXPECT_EQ(22u, dated.Length());
    EXPECT_NE(CBinString("20200101000000Z"), dated);
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(dated, StoredStamp());
}

TEST_F(CardObjectsPcsc, OnlyTimeTextFromTheCardReachesTheRegistry)
{
    const struct
    {
        const char* onCard;
        const char* stored;
    } cases[] = {{"20261201101010Z", "20261201101010Z"},
                 {"20261201101010.123+0100", "20261201101010.123+0100"},
                 {"2026120110101012345678901", ""},
                 {"2026 12 01", ""},
                 {"2026\\Tokens\\Other", ""},
                 {"", ""}};
    ASSERT_NO_FATAL_FAILURE(InsertToken());
    for (const auto& c : cases)
    {
        SetSoPinDate(c.onCard);
        ASSERT_NO_FATAL_FAILURE(NextRun());
        EXPECT_EQ(CBinString(c.stored), slot->GetCardLastChange()) << c.onCard;
        slot->SetRegLastChange(CBinString("before"));
        slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
        EXPECT_EQ(CBinString(c.stored), StoredStamp()) << c.onCard;
    }
}

TEST_F(CardObjectsPcsc, PrivateObjectsComeWithTheLoginAndGoWithTheLogout)
{
    ASSERT_NO_FATAL_FAILURE(InsertToken());
    ASSERT_NO_FATAL_FAILURE(NextRun());
    slot->LoadTokenObjects(DV_UNKNOWN_VALUE, false);
    EXPECT_EQ(1u, Objects(CKO_CERTIFICATE).size());
    EXPECT_EQ(1u, Objects(CKO_PUBLIC_KEY).size());
    EXPECT_EQ(1u, Objects(CKO_DATA).size());
    EXPECT_EQ(0u, Objects(CKO_PRIVATE_KEY).size());
    EXPECT_EQ(slot->GetCredMan()->GetNumCredentials(), Objects(CKO_AUTHENTICATION_OBJECT).size());
    ASSERT_EQ(1u, Objects(CKO_PUBLIC_KEY).size());
    const CardEmu::Bytes id = Value(*Objects(CKO_PUBLIC_KEY)[0], CKA_ID);
    EXPECT_EQ(id, Value(*Objects(CKO_CERTIFICATE)[0], CKA_ID));
    EXPECT_EQ(token->Describe().certificates[0].der, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
    EXPECT_EQ(CK_ULONG(1024), Objects(CKO_PUBLIC_KEY)[0]->GetAttributeLong(CKA_MODULUS_BITS, 0));
    // The key's public half comes from the card's key file.
    const CardEmu::Bytes& modulus = token->Describe().keys[0].key.modulus;
    EXPECT_EQ(modulus, Value(*Objects(CKO_PUBLIC_KEY)[0], CKA_MODULUS));

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        ASSERT_EQ(CKR_OK, slot->LoginUser(pin, sizeof pin));
        slot->LoadTokenObjects(DV_UNKNOWN_VALUE, false);
        ASSERT_EQ(1u, Objects(CKO_PRIVATE_KEY).size());
        EXPECT_EQ(id, Value(*Objects(CKO_PRIVATE_KEY)[0], CKA_ID));
        EXPECT_TRUE(Objects(CKO_PRIVATE_KEY)[0]->IsStoredOnToken());
        EXPECT_EQ(modulus, Value(*Objects(CKO_PRIVATE_KEY)[0], CKA_MODULUS));
        EXPECT_EQ(1u, Objects(CKO_CERTIFICATE).size());
        EXPECT_EQ(1u, Objects(CKO_PUBLIC_KEY).size());
        EXPECT_EQ(1u, Objects(CKO_DATA).size());
        ASSERT_EQ(CKR_OK, slot->Logout());
        EXPECT_EQ(0u, Objects(CKO_PRIVATE_KEY).size());
        EXPECT_EQ(1u, Objects(CKO_CERTIFICATE).size());
    }
}

// The certificate's record comes from the cache once the user has seen it; its directory is read
// every run, and the certificate's value once, whole: only the very bytes on the card tie the cached
// copy to the card's (and find it in the cache when the entry lacks issuer or serial number).
TEST_F(CardObjectsPcsc, TheNextRunTakesPublicCertificatesFromTheCache)
{
    const struct
    {
        const char* name;
        std::optional<CardEmu::Bytes> issuer, serial;
    } cases[] = {{"entry as the certificate says", std::nullopt, std::nullopt},
                 {"entry without issuer", CardEmu::Bytes{}, std::nullopt},
                 {"entry without serial number", std::nullopt, CardEmu::Bytes{}},
                 {"entry with serial number 00", std::nullopt, CardEmu::Bytes{0x02, 0x01, 0x00}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        const certtest::CHome fresh;
        ASSERT_NO_FATAL_FAILURE(InsertToken(
            [&c](CardEmu::Pkcs15::Description& d)
            {
                d.certificates[0].issuer = c.issuer;
                d.certificates[0].serialNumber = c.serial;
            }));
        const std::uint16_t file = token->CertificateValue(0).fid;
        const size_t wholeReads = (token->Describe().certificates[0].der.size() + 253) / 254;
        ASSERT_NO_FATAL_FAILURE(NextRun());
        token->ClearCounts();
        slot->LoadTokenObjects(CKO_CERTIFICATE, false);
        ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
        EXPECT_EQ(token->Describe().certificates[0].der, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
        EXPECT_GE(ReadsOf(file), wholeReads);
        const size_t firstReads = ReadsOf(file);

        ASSERT_NO_FATAL_FAILURE(NextRun());
        token->ClearCounts();
        slot->LoadTokenObjects(CKO_CERTIFICATE, false);
        ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
        CPkcs11Object& certificate = *Objects(CKO_CERTIFICATE)[0];
        EXPECT_EQ(token->Describe().certificates[0].der, Value(certificate, CKA_VALUE));
        EXPECT_FALSE(Value(certificate, CKA_ISSUER).empty());
        EXPECT_GT(token->CountSelects(0x4404), 0u);
        // The value once, as in the first run, never a second time for the record.
        EXPECT_GE(ReadsOf(file), wholeReads);
        EXPECT_LE(ReadsOf(file), firstReads);
        slot.reset();
        application.reset();
        Regwrapper::Discard();
    }
}

// Issuer and serial number do not tell two certificates apart when the issuer reuses them: a
// cached certificate that differs from what the card shows of its own gives way to the card's,
// whether or not the entry names issuer and serial number, and wherever the bytes differ (a crafted
// one may keep the length, the head and the signature's end).
TEST_F(CardObjectsPcsc, ACachedCertificateUnderTheCardsIssuerAndSerialButOtherBytesGivesWay)
{
    for (const bool entryNamesThem : {false, true})
        for (const bool oneByteInTheMiddle : {false, true})
        {
            SCOPED_TRACE(entryNamesThem ? "the entries name issuer and serial number"
                                        : "the entries name neither");
            SCOPED_TRACE(oneByteInTheMiddle ? "one byte in the middle flipped" : "another key");
            ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
            const certtest::CHome fresh;
            // Each card's own key, certified under one issuer and serial number.
            const auto sameNames = [entryNamesThem](CardEmu::Pkcs15::Description& d)
            {
                d.certificates[0].der =
                    CardEmu::TestKeys::MakeCertificate(d.keys[0].key, "Dunvale Test User", 0x4711);
                if (!entryNamesThem)
                    d.certificates[0].issuer = CardEmu::Bytes{};
            };
            ASSERT_NO_FATAL_FAILURE(InsertToken(sameNames));
            const CardEmu::Bytes earlier = token->Describe().certificates[0].der;
            ASSERT_NO_FATAL_FAILURE(NextRun());
            slot->LoadTokenObjects(CKO_CERTIFICATE, false);
            ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
            ASSERT_EQ(earlier, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
            slot.reset();
            application.reset();
            ASSERT_NO_FATAL_FAILURE(RemoveCard(0));

            ASSERT_NO_FATAL_FAILURE(InsertToken(
                [&](CardEmu::Pkcs15::Description& d)
                {
                    sameNames(d);
                    if (!oneByteInTheMiddle)
                        return;
                    d.certificates[0].der = earlier;
                    d.certificates[0].der[earlier.size() / 2] ^= 0x01;
                }));
            const CardEmu::Bytes current = token->Describe().certificates[0].der;
            ASSERT_NE(earlier, current);
            ASSERT_EQ(earlier.size(), current.size());
            for (const char* run : {"the card's certificate is read whole", "the replaced record serves it"})
            {
                SCOPED_TRACE(run);
                ASSERT_NO_FATAL_FAILURE(NextRun());
                slot->LoadTokenObjects(CKO_CERTIFICATE, false);
                ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
                EXPECT_EQ(current, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
            }
            CBinString cached;
            EXPECT_FALSE(DirectAccessCachedCert(
                CryptoAPI::CertKey(CBinString(earlier.data(), earlier.size())), cached));
            EXPECT_TRUE(DirectAccessCachedCert(CryptoAPI::CertKey(CBinString(current.data(), current.size())),
                                               cached));
            slot.reset();
            application.reset();
        }
}

// A listing reads no certificate value; one asked for comes from the card, and in a later run
// from the cache only while the card shows the very stamp of this library under which it was read:
// a date other software wrote, or a stamp that moved, has the card read again.
TEST_F(CardObjectsPcsc, AListedCertificateComesFromTheCacheOnlyUnderAnUnmovedStampOfThisLibrary)
{
    const struct
    {
        const char* name;
        const char* first;
        const char* second;
        bool fromCache;
    } cases[] = {
        {"a stamp of this library, unmoved", "20261201101010.471147Z", "20261201101010.471147Z", true},
        {"a date other software wrote", "20261201101010Z", "20261201101010Z", false},
        {"a stamp that moved", "20261201101010.471147Z", "20261201101010.471148Z", false},
        {"a stamp turned into another's date", "20261201101010.471147Z", "20261201101010Z", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        const certtest::CHome fresh;
        ASSERT_NO_FATAL_FAILURE(InsertToken());
        const std::uint16_t file = token->CertificateValue(0).fid;
        const CardEmu::Bytes der = token->Describe().certificates[0].der;
        SetSoPinDate(c.first);
        ASSERT_NO_FATAL_FAILURE(NextRun());
        token->ClearCounts();
        slot->LoadTokenObjects(CKO_CERTIFICATE, false);
        ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
        EXPECT_EQ(0u, ReadsOf(file)) << "listed without its value";
        EXPECT_EQ(der, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
        EXPECT_GT(ReadsOf(file), 0u);

        SetSoPinDate(c.second);
        ASSERT_NO_FATAL_FAILURE(NextRun());
        token->ClearCounts();
        slot->LoadTokenObjects(CKO_CERTIFICATE, false);
        ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
        EXPECT_EQ(der, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
        EXPECT_EQ(c.fromCache, ReadsOf(file) == 0u);
        slot.reset();
        application.reset();
        Regwrapper::Discard();
    }
}

TEST_F(CardObjectsPcsc, PrivateCertificatesAreReadAfterTheLoginAndNeverCached)
{
    ASSERT_NO_FATAL_FAILURE(InsertToken([](CardEmu::Pkcs15::Description& d)
                                        { d.certificates[0].flags |= CardEmu::Pkcs15::kPrivate; }));
    ASSERT_NO_FATAL_FAILURE(NextRun());
    slot->LoadTokenObjects(CKO_CERTIFICATE, false);
    EXPECT_EQ(0u, Objects(CKO_CERTIFICATE).size());
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    ASSERT_EQ(CKR_OK, slot->LoginUser(pin, sizeof pin));
    slot->LoadTokenObjects(CKO_CERTIFICATE, false);
    ASSERT_EQ(1u, Objects(CKO_CERTIFICATE).size());
    EXPECT_EQ(token->Describe().certificates[0].der, Value(*Objects(CKO_CERTIFICATE)[0], CKA_VALUE));
    CBinString cached;
    EXPECT_FALSE(
        DirectAccessCachedCert(CryptoAPI::CertKey(CBinString(token->Describe().certificates[0].der.data(),
                                                             token->Describe().certificates[0].der.size())),
                               cached));
}

TEST_F(CardObjectsPcsc, TheLogonCertificateIsTheLastPublicOneForSmartCardLogon)
{
    const std::string dir = home->Dir();
    const CardEmu::Bytes first =
        MakeCertificate(dir, "first", "-addext extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2");
    const CardEmu::Bytes second =
        MakeCertificate(dir, "second", "-addext extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2");
    const CardEmu::Bytes client = MakeCertificate(dir, "client", "-addext extendedKeyUsage=clientAuth");
    ASSERT_FALSE(first.empty() || second.empty() || client.empty());
    ASSERT_NO_FATAL_FAILURE(InsertToken(
        [&](CardEmu::Pkcs15::Description& d)
        {
            for (const CardEmu::Bytes* der : {&first, &second, &client})
            {
                CardEmu::Pkcs15::Certificate c;
                c.label = "logon";
                c.id = {0x10};
                c.der = *der;
                d.certificates.push_back(c);
            }
        }));
    ASSERT_NO_FATAL_FAILURE(NextRun());
    slot->LoadTokenObjects(CKO_LOGON_CERTIFICATE, false);
    const std::vector<CPkcs11Object*> logon = Objects(CKO_LOGON_CERTIFICATE);
    ASSERT_EQ(1u, logon.size());
    EXPECT_EQ(second, Value(*logon[0], CKA_VALUE));
    EXPECT_FALSE(logon[0]->IsStoredOnToken());
    slot->LoadTokenObjects(CKO_LOGON_CERTIFICATE, false);
    EXPECT_EQ(1u, Objects(CKO_LOGON_CERTIFICATE).size());
}

// A key with iD 01 and two certificates with iD 01 of different subjects: the one with the key's
// subject is the digital ID, registered for the token under its SHA-1.
TEST_F(CardObjectsPcsc, AKeysDigitalIdIsTheCertificateWithItsSubject)
{
    const CardEmu::Bytes other = MakeCertificate(home->Dir(), "other", "");
    ASSERT_FALSE(other.empty());
    ASSERT_NO_FATAL_FAILURE(InsertToken(
        [&](CardEmu::Pkcs15::Description& d)
        {
            d.keys[0].id = {0x01};
            d.certificates[0].id = {0x01};
            CardEmu::Pkcs15::Certificate c;
            c.label = "other";
            c.id = {0x01};
            c.der = other;
            d.certificates.insert(d.certificates.begin(), c);
        }));
    ASSERT_NO_FATAL_FAILURE(NextRun());
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    const std::vector<CPkcs11Object*> ids = Objects(CKO_DIGITAL_ID);
    ASSERT_EQ(1u, ids.size());
    const CardEmu::Bytes& keys = token->Describe().certificates[1].der;
    EXPECT_EQ(keys, Value(*ids[0], CKA_VALUE));
    EXPECT_FALSE(ids[0]->IsStoredOnToken());
    EXPECT_EQ(2u, Objects(CKO_CERTIFICATE).size());
    slot->LoadTokenObjects(CKO_DIGITAL_ID, false);
    EXPECT_EQ(1u, Objects(CKO_DIGITAL_ID).size());

    const CBinString name = CryptoAPI::CertKey(CBinString(keys.data(), keys.size()));
    const std::string path = "Software\\Dunvale\\Morvane\\2.0\\Cache\\Tokens\\" + Serial() + "\\DigIDs";
    Regwrapper::HKEY key = nullptr;
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS,
              Regwrapper::OpenKey(HKEY_CURRENT_USER, path.c_str(), Regwrapper::REG_ACCESS_READ, &key));
    unsigned value = 0;
    EXPECT_TRUE(RegQueryInteger(key, Text(name).c_str(), value));
    EXPECT_EQ(1u, value);
    Regwrapper::CloseKey(key);
}
} // namespace
