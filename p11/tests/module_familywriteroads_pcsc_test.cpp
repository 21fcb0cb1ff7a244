// Every write road of the module (a certificate, a data object, a key pair made on the card,
// RSA keys imported, a deletion, a relabelling, C_InitToken) on every customer card of the
// emulator's family table, through pcscd: each answers as the table says and the card changes
// exactly when it answers OK. The families that write nothing (Ostrumpas, Telmarpas2) say so in
// their token flags and refuse every write with CKR_TOKEN_WRITE_PROTECTED without a command to the
// card, while their read-write sessions still change the PINs. A login refused for its user type
// and C_InitPIN outside an SO session send nothing and change no login.
#include "FamilyModuleTest.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/MakerApplet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/TelmarVuzFamilies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace module_familywriteroads_pcsc_test
{
using CardEmu::Bytes;
using familytest::kSlot;

// The token's label without its padding.
std::string Label(const CK_TOKEN_INFO& info)
{
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

// What sets one family's card apart for the roads.
struct Family
{
    const char* name;
    CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
    std::string userPin;
    bool writeProtected;
};

class FamilyWriteRoads : public familytest::FamilyModuleTest
{
  protected:
    // The applet's key slots in use, as part of what the card holds.
    std::vector<bool> Keys()
    {
        std::vector<bool> keys;
        auto lock = made.card->Lock();
        for (std::uint8_t ref = 0; ref < 8; ++ref)
            keys.push_back(made.applet->Crypto().HasKey(ref));
        return keys;
    }

    CK_RV CreateCertificate()
    {
        const Bytes& der = certificateValue;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        unsigned char id[] = {0x48};
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},
                               {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_ID, id, sizeof id},
                               {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return f->C_CreateObject(session, cert, 5, &h);
    }

    CK_RV Import(unsigned bits)
    {
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return ImportRsaKey(bits, Bytes{0x49}, rv, h) ? rv : CKR_GENERAL_ERROR;
    }

    CK_RV Relabel()
    {
        char label[] = "renamed";
        CK_ATTRIBUTE a{CKA_LABEL, label, std::strlen(label)};
        return f->C_SetAttributeValue(session, certificate, &a, 1);
    }

    CK_RV InitToken(const std::string& soPin)
    {
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, "fresh", 5);
        return f->C_InitToken(kSlot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.c_str())),
                              soPin.size(), label);
    }

    // Every road on a fresh card of the family: the answer, and whether the card changed.
    void EachRoad(const Family& family)
    {
        const struct
        {
            const char* name;
            std::function<CK_RV()> run;
            bool withoutSessions = false;
        } roads[] = {
            {"certificate", [this] { return CreateCertificate(); }},
            {"data object", [this] { return CreateDataObject(); }},
            {"key pair generation", [this] { return GenerateKeyPair(Bytes{0x47}, 1024); }},
            {"import of 1024 bits", [this] { return Import(1024); }},
            {"import of 2048 bits", [this] { return Import(2048); }},
            {"deletion", [this] { return f->C_DestroyObject(session, certificate); }},
            {"relabelling", [this] { return Relabel(); }},
            {"C_InitToken", [this] { return InitToken("87654321"); }, true},
        };
        for (const auto& road : roads)
        {
            SCOPED_TRACE(std::string(family.name) + ", " + road.name);
            ASSERT_NO_FATAL_FAILURE(Start(family.make));
            CK_TOKEN_INFO info;
            ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
            EXPECT_EQ(family.writeProtected, (info.flags & CKF_WRITE_PROTECTED) != 0);
            ASSERT_EQ(CKR_OK, Login(family.userPin));
            // What a road needs is read before it starts, so that the card hears only the road.
            certificate = Find(CKO_CERTIFICATE, id45);
            certificateValue = Attribute(certificate, CKA_VALUE);
            ASSERT_FALSE(certificateValue.empty());
            if (road.withoutSessions)
                f->C_CloseAllSessions(kSlot);
            const auto files = Image();
            const auto keys = Keys();
            made.card->ClearReceivedCommands();
            EXPECT_EQ(family.writeProtected ? CKR_TOKEN_WRITE_PROTECTED : CKR_OK, road.run());
            const bool changed = files != Image() || keys != Keys();
            EXPECT_EQ(!family.writeProtected, changed);
            if (family.writeProtected)
            {
                // Refused before the card is asked anything.
                EXPECT_EQ(0u, made.card->ReceivedCommands().size());
            }
            f->C_Finalize(nullptr);
            ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        }
    }

    // The user PIN changed and logging in with the new one: no write road, so every family does it.
    void ChangesThePin(const Family& family)
    {
        SCOPED_TRACE(family.name);
        ASSERT_NO_FATAL_FAILURE(Start(family.make));
        ASSERT_EQ(CKR_OK, Login(family.userPin));
        std::string oldPin = family.userPin, newPin = "56789";
        ASSERT_EQ(CKR_OK, f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&oldPin[0]), oldPin.size(),
                                      reinterpret_cast<CK_UTF8CHAR_PTR>(&newPin[0]), newPin.size()));
        ASSERT_EQ(CKR_OK, f->C_Logout(session));
        EXPECT_EQ(CKR_PIN_INCORRECT, Login(family.userPin));
        EXPECT_EQ(CKR_OK, Login(newPin));
    }

    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    Bytes certificateValue;
};

// A formatting whose deletion of one key pair or file the card refuses (6581, nothing changed):
// C_InitToken answers an error while that key or file stays, and formats once the card takes it.
class FamilyFormatting : public FamilyWriteRoads
{
  protected:
    // DELETE FILE (80 E4) of the file, or the deletion of the key pair (80 39 or 80 1E), refused
    // while `refusing` holds.
    void RefuseDeletion(bool keyPair, std::uint16_t target)
    {
        auto lock = made.card->Lock();
        CardEmu::MakerApplet& maker = *made.applet->Maker();
        const auto refusing = this->refusing;
        const CardEmu::Handler refuse = [refusing, keyPair, target](CardEmu::CommandContext& ctx)
        {
            const CardEmu::Bytes& data = ctx.apdu.data;
            const bool hit = keyPair ? ctx.apdu.p1 == 0x00 && ctx.apdu.p2 == target
                                     : data.size() == 2 && (data[0] << 8 | data[1]) == target;
            return *refusing && hit ? std::optional<CardEmu::Response>(CardEmu::Response(0x6581))
                                    : std::nullopt;
        };
        if (keyPair)
        {
            maker.AddCommand(0x80, 0xFF, 0x39, refuse);
            maker.AddCommand(0x80, 0xFF, 0x1E, refuse);
        }
        else
            maker.AddCommand(0x80, 0xFF, 0xE4, refuse);
    }

    bool FileThere(std::uint16_t fid)
    {
        const std::string name = "/" + CardEmu::ToHex({std::uint8_t(fid >> 8), std::uint8_t(fid)}, '\0');
        for (const auto& [path, value] : Image())
            if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
                return true;
        return false;
    }

    std::shared_ptr<bool> refusing = std::make_shared<bool>(true);
};

TEST_F(FamilyFormatting, ARefusedDeletionIsAnErrorAndTheNextFormattingDeletes)
{
    const struct
    {
        const char* name;
        CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
        bool keyPair; // else a file
        std::uint8_t key;
        // VuzCard keeps its issuer's key pair 0 and its token information: a key pair made on the
        // card (1) is the one to delete.
        bool issuerKeyStays;
        const char* label;
    } rows[] = {
        {"norvapas, key pair 0", CardEmu::MakeNorvapasFamily, true, 0, false, "fresh"},
        {"norvapas2, key pair 0", CardEmu::MakeNorvapas2Card, true, 0, false, "norvapas2"},
        {"norvapas2, the certificate's file", CardEmu::MakeNorvapas2Card, false, 0, false, "norvapas2"},
        {"vuzcard, key pair 1", CardEmu::MakeVuzCardFamily, true, 1, true, "vuzcard"},
        {"vuzcard, the certificate's file", CardEmu::MakeVuzCardFamily, false, 0, true, "vuzcard"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        *refusing = true;
        ASSERT_NO_FATAL_FAILURE(Start(row.make));
        if (row.issuerKeyStays)
        {
            ASSERT_EQ(CKR_OK, Login("1234"));
            ASSERT_EQ(CKR_OK, GenerateKeyPair(Bytes{0x47}, 1024));
        }
        const std::uint16_t file = made.token->CertificateValue(0).fid;
        ASSERT_NO_FATAL_FAILURE(RefuseDeletion(row.keyPair, row.keyPair ? row.key : file));
        auto hasKey = [&](std::uint8_t ref)
        {
            auto lock = made.card->Lock();
            return made.applet->Crypto().HasKey(ref);
        };
        auto stays = [&] { return row.keyPair ? hasKey(row.key) : FileThere(file); };
        ASSERT_TRUE(stays());
        f->C_CloseAllSessions(kSlot);
        EXPECT_EQ(CKR_DEVICE_ERROR, InitToken("87654321"));
        EXPECT_TRUE(stays());
        *refusing = false;
        EXPECT_EQ(CKR_OK, InitToken("87654321"));
        EXPECT_FALSE(stays());
        EXPECT_EQ(row.issuerKeyStays, hasKey(0));
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
        EXPECT_EQ(std::string(row.label), Label(info));
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}

const Family norvapas{"norvapas", CardEmu::MakeNorvapasFamily, "1234", false};
const Family norvapas2{"norvapas2", CardEmu::MakeNorvapas2Card, "1234", false};
const Family vuzcard{"vuzcard", CardEmu::MakeVuzCardFamily, "1234", false};
const Family ostrumpas{"ostrumpas", CardEmu::MakeOstrumpasFamily, "1234", true};
const Family telmarpas2{"telmarpas2", CardEmu::MakeTelmarpas2Family, "12345", true};

// A C_Login refused for its user type, in a session the user is logged in to: nothing goes to
// the card, the sessions stay the user's and the key still signs.
TEST_F(FamilyWriteRoads, ALoginRefusedForItsUserTypeKeepsTheLogin)
{
    const Family* families[] = {&norvapas, &norvapas2, &vuzcard, &ostrumpas, &telmarpas2};
    const CK_USER_TYPE types[] = {CKU_CONTEXT_SPECIFIC, 3, 0x80000001UL, ~CK_USER_TYPE(0)};
    for (const Family* family : families)
    {
        SCOPED_TRACE(family->name);
        ASSERT_NO_FATAL_FAILURE(Start(family->make));
        CK_SESSION_INFO before;
        ASSERT_EQ(CKR_OK, Login(family->userPin));
        ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(session, &before));
        for (CK_USER_TYPE type : types)
        {
            SCOPED_TRACE(type);
            made.card->ClearReceivedCommands();
            std::string pin = family->userPin;
            EXPECT_EQ(CKR_USER_TYPE_INVALID,
                      f->C_Login(session, type, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
            EXPECT_EQ(0u, made.card->ReceivedCommands().size());
            CK_SESSION_INFO after;
            ASSERT_EQ(CKR_OK, f->C_GetSessionInfo(session, &after));
            EXPECT_EQ(before.state, after.state);
        }
        EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, Login(family->userPin));
        ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}

// C_InitPIN in a read-write session nobody is logged in to: refused before the card hears of it.
TEST_F(FamilyWriteRoads, InitPinWithoutTheSoSendsNothing)
{
    for (const Family* family : {&norvapas, &norvapas2, &vuzcard})
    {
        SCOPED_TRACE(family->name);
        ASSERT_NO_FATAL_FAILURE(Start(family->make));
        const auto files = Image();
        made.card->ClearReceivedCommands();
        std::string pin = "4321";
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
                  f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()));
        // No PIN command and no write: VERIFY, CHANGE, RESET RETRY COUNTER, key update, UPDATE.
        for (const Bytes& apdu : made.card->ReceivedCommands())
            for (std::uint8_t ins : {0x20, 0x24, 0x2C, 0xF4, 0xD6, 0xDC})
                EXPECT_NE(ins, apdu[1]) << CardEmu::ToHex(apdu, ' ');
        EXPECT_EQ(files, Image());
        EXPECT_EQ(CKR_OK, Login(family->userPin));
        f->C_Finalize(nullptr);
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}

TEST_F(FamilyWriteRoads, NorvapasTakesEveryWrite)
{
    EachRoad(norvapas);
}

TEST_F(FamilyWriteRoads, Norvapas2TakesEveryWrite)
{
    EachRoad(norvapas2);
}

TEST_F(FamilyWriteRoads, VuzCardTakesEveryWrite)
{
    EachRoad(vuzcard);
}

TEST_F(FamilyWriteRoads, OstrumpasIsWriteProtectedAndChangesItsPin)
{
    EachRoad(ostrumpas);
    ChangesThePin(ostrumpas);
}

TEST_F(FamilyWriteRoads, Telmarpas2IsWriteProtectedAndChangesItsPin)
{
    EachRoad(telmarpas2);
    ChangesThePin(telmarpas2);
}
} // namespace module_familywriteroads_pcsc_test
