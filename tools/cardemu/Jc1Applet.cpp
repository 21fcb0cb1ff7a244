/*
 * Builds a token card of type 23 or 24 by laying an applet's own commands and access bytes over a
 * PKCS #15 card image. MakeJc1 fills in the description and the key file, and Jc1TokenCard
 * attaches a Jc1Card whose handlers work on the card's files, PINs and keys. A card can be emptied
 * and set up again: DeleteMf or Reinstall wipes the files, InitializeCard makes new ones and sets
 * the PINs, and KeyUpdate then collects private-key blocks piece by piece. The two conversion
 * functions at the end translate between the applet's little-endian key records and the big-endian
 * numbers OpenSSL uses.
 */
#include "cardemu/Jc1Applet.h"

#include "cardemu/Pkcs15Image.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace CardEmu
{
namespace
{
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint8_t kInsCardData = 0xF6;
constexpr std::uint8_t kInsTries = 0xF2;
constexpr std::uint8_t kInsKeyUpdate = 0xF4;
constexpr std::uint8_t kInsPublicKey = 0xF0;
constexpr std::uint8_t kInsInitializeCard = 0xAE;
constexpr std::uint8_t kInsDeleteFile = 0xE4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::size_t kFileEntryLength = 6;
// The support library's own commands: platform status and the applet installed anew.
constexpr std::uint8_t kClaManagement = 0xB0;
constexpr std::uint8_t kInsPlatformStatus = 0xE0;
constexpr std::uint8_t kInsReinstall = 0xE4;
constexpr std::uint8_t kRenewMark = 0x80;
constexpr std::uint8_t kKeyRecordTag = 0xC2;
constexpr int kMaxTries = 3;
constexpr std::size_t kExponentPrefix = 16;

// The applet's records hold numbers with the lowest byte first, OpenSSL takes the highest first;
// this converts either way.
Bytes Reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// 00 00 01 02 becomes 01 02. A value of zeros only becomes empty, which Jc1PrivateKeyFromBlock
// then treats as a missing part.
Bytes StripLeadingZeros(const Bytes& b)
{
    const auto first = std::find_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; });
    return Bytes(first, b.end());
}

// The applet's access bytes, as this emulator reads them: 00 free; 08 read free, written by the
// SO; 04 and 0C read free, written by the user or the SO; 0D read and written by the user or the
// SO; 0F read and written by the user.
bool AccessAllows(std::uint8_t access, bool update, bool user, bool so)
{
    // A byte outside this list refuses reading and updating alike, whoever is verified.
    // InitializeCard stores the bytes of the installation block unchecked, so such a value takes
    // effect here.
    switch (access)
    {
    case 0x00:
        return true;
    case 0x08:
        return !update || so;
    case 0x04:
    case 0x0C:
        return !update || user || so;
    case 0x0D:
        return user || so;
    case 0x0F:
        return user;
    default:
        return false;
    }
}

// The access byte of each file the applet makes, by file identifier.
std::uint8_t AccessOf(std::uint16_t fid)
{
    // Serves only the files of the prepared image; those made by InitializeCard bring their access
    // byte in their own entry.
    switch (fid)
    {
    case 0x5031:
    case 0x5032:
        return 0x08;
    case 0x4301:
        return 0x0D;
    default:
        return 0x0C;
    }
}

struct BnFree
{
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BN_bin2bn reads the highest byte first, so parts of a key block must have gone through Reversed
// before.
Bn ToBn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// cardInfo needs at least five bytes, since the renewal mark is a bit of byte 4. Its byte 2
// repeats cardType.
struct Identity
{
    const char* label;
    std::uint8_t cardType;
    Bytes cardInfo;
    // Type 23 answers its own 80 F6 commands; type 24 GET DATA.
    bool ownCommands;
};

// Holds what the applet knows beyond the card itself: the access byte of each listed file, key
// blocks still being received, and whether the installation block may be accepted.
class Jc1Card
{
  public:
    Jc1Card(Pkcs15::Pkcs15Card& card, Identity identity) : card_(card), identity_(std::move(identity)) {}

    void Attach()
    {
        // The handlers keep this bare pointer, so the object must neither move nor end while the
        // card can still run commands.
        auto self = this;
        if (identity_.ownCommands)
            card_.AddCommand(kClaProprietary, 0xFF, kInsCardData,
                             [self](CommandContext& ctx) { return self->CardData(ctx, 0x00); });
        else
            card_.AddCommand(kClaIso, 0xFF, kInsGetData,
                             [self](CommandContext& ctx) { return self->CardData(ctx, 0x01); });
        card_.AddCommand(kClaProprietary, 0xFF, kInsTries,
                         [self](CommandContext& ctx) { return self->Tries(ctx); });
        card_.AddCommand(kClaProprietary, 0xFF, kInsKeyUpdate,
                         [self](CommandContext& ctx) { return self->KeyUpdate(ctx); });
        card_.AddCommand(kClaProprietary, 0xFF, kInsPublicKey,
                         [self](CommandContext& ctx) { return self->PublicKey(ctx); });
        card_.AddCommand(kClaProprietary, 0xFF, kInsInitializeCard,
                         [self](CommandContext& ctx) { return self->InitializeCard(ctx); });
        card_.AddCommand(kClaProprietary, 0xFF, kInsDeleteFile,
                         [self](CommandContext& ctx) { return self->DeleteMf(ctx); });
        // The platform always reports the applet as installed, in the two-byte form
        // JavaCardPlatform uses for its status.
        card_.AddCommand(kClaManagement, 0xFF, kInsPlatformStatus,
                         [](CommandContext&) {
                             return Response(Bytes{0x01, 0x01}, Sw::kOk);
                         });
        card_.AddCommand(kClaManagement, 0xFF, kInsReinstall,
                         [self](CommandContext&) { return self->Reinstall(); });
        card_.AddCommand(kClaIso, 0xFF, kInsReadBinary,
                         [self](CommandContext& ctx) { return self->Guard(ctx, false); });
        card_.AddCommand(kClaIso, 0xFF, kInsUpdateBinary,
                         [self](CommandContext& ctx) { return self->Guard(ctx, true); });
        // The image's files take the access bytes the applet gives them.
        auto lock = card_.Lock();
        // Only files directly under the application directory are listed; Guard passes on a
        // command for a file that has no entry.
        for (const auto& child : App().children())
            if (child->IsEf())
                access_[child.get()] = AccessOf(child->fid());
    }

  private:
    // The application directory must exist, as the result of Child is used unchecked. Wipe removes
    // its children and leaves the directory itself.
    File& App() { return *card_.Fs().Mf().Child(Pkcs15::kAppDf); }

    // Refuses a read or write of the current EF that its access byte does not allow; the card's
    // own commands do the rest.
    std::optional<Response> Guard(CommandContext& ctx, bool update)
    {
        const File* ef = ctx.channel.currentEf;
        // With bit 80 set, the low five bits of P1 are a short file identifier: P1 85 means file 5
        // of the current directory, not the selected file.
        if (ctx.apdu.p1 & 0x80)
            ef = ctx.channel.currentDf != nullptr ? ctx.channel.currentDf->ChildBySfi(ctx.apdu.p1 & 0x1F)
                                                  : nullptr;
        // A null pointer has no entry either, so a command without a file is left to the card's
        // own error answer.
        const auto known = access_.find(ef);
        if (known == access_.end() ||
            AccessAllows(known->second, update, card_.IsVerified(kJc1UserPin), card_.IsVerified(kJc1SoPin)))
            return std::nullopt;
        return Response(Sw::kSecurityNotSatisfied);
    }

    // The files of the installation block, the SO PIN, and the SO verified for the writes that
    // follow; once, after the master file was deleted.
    std::optional<Response> InitializeCard(CommandContext& ctx)
    {
        const Bytes& d = ctx.apdu.data;
        if (initialized_)
            return Response(Sw::kConditionsNotSatisfied);
        // The block is a count, six bytes per file, one byte passed over, the 8-byte SO PIN and at
        // least two more bytes. For two files that is 1 + 12 + 1 + 8 + 2 = 24 bytes, with the PIN
        // at 14 to 21.
        if (d.empty() || d.size() < 1 + d[0] * kFileEntryLength + 1 + 8 + 2)
            return Response(Sw::kWrongData);
        const std::size_t files = d[0];
        File& app = App();
        for (std::size_t i = 0; i < files; ++i)
        {
            // An entry is the identifier (2), block number, access byte and size (2). 43 01 05 0D
            // 01 00 makes file 4301 with short identifier 5, access 0D and 256 zero bytes; a block
            // number above 30 gives no short identifier.
            const std::uint8_t* e = &d[1 + i * kFileEntryLength];
            const auto fid = static_cast<std::uint16_t>(e[0] << 8 | e[1]);
            // An entry for the master file is counted in the block but makes no file.
            if (fid == kMfFid)
                continue;
            // The block number is the file's short identifier.
            File& ef = card_.Fs().AddEf(app, fid, Bytes(static_cast<std::size_t>(e[4] << 8 | e[5]), 0x00),
                                        e[2] <= 30 ? e[2] : 0);
            access_[&ef] = e[3];
        }
        const std::size_t at = 1 + files * kFileEntryLength;
        card_.Pins().SetPin(
            kJc1SoPin, Bytes(d.begin() + static_cast<long>(at + 1), d.begin() + static_cast<long>(at + 9)));
        // Nobody knows the user PIN until the SO sets one.
        Bytes unknown(8);
        RAND_bytes(unknown.data(), static_cast<int>(unknown.size()));
        card_.Pins().SetPin(kJc1UserPin, unknown);
        // Without this, KeyUpdate would refuse to set the user PIN, whose present value is random.
        card_.SetVerified(kJc1SoPin, true);
        initialized_ = true;
        return Response(Sw::kOk);
    }

    // The applet as installed anew: no files, waiting for INITIALIZE CARD, no renewal asked for.
    std::optional<Response> Reinstall()
    {
        Wipe();
        // The mark works the other way round: a clear bit asks for renewal. MakeJc1 turns 8D into
        // 0D to ask for it, and this turns it back into 8D.
        identity_.cardInfo[4] |= kRenewMark;
        return Response(Sw::kOk);
    }

    // Clearing initialized_ is what lets InitializeCard run again, so the two ways of emptying the
    // card both come through here.
    void Wipe()
    {
        File& app = App();
        while (!app.children().empty())
        {
            // Entries are keyed by the file's address and must go before the file does; a later
            // file at the same address would otherwise inherit the old access byte.
            access_.erase(app.children().back().get());
            card_.Fs().Remove(*app.children().back());
        }
        initialized_ = false;
    }

    // DELETE FILE 3F00 under the SO PIN: every file of the application goes; the applet stays.
    std::optional<Response> DeleteMf(CommandContext& ctx)
    {
        // The form is checked before the PIN, so a malformed command gets the wrong data answer
        // even without the SO PIN.
        if (ctx.apdu.p1 != 0 || ctx.apdu.p2 != 0 || ctx.apdu.data != Bytes{0x3F, 0x00})
            return Response(Sw::kWrongData);
        if (!card_.IsVerified(kJc1SoPin))
            return Response(Sw::kSecurityNotSatisfied);
        Wipe();
        return Response(Sw::kOk);
    }

    // Card information (P2 01) or serial number (P2 00); P1 names the command's own form.
    std::optional<Response> CardData(CommandContext& ctx, std::uint8_t p1)
    {
        const Command& c = ctx.apdu;
        // Attach passes the P1 that belongs to the command: 80 F6 00 01 and 00 CA 01 01 both ask
        // for the card information.
        if (c.p1 != p1 || c.p2 > 1)
            return Response(Sw::kIncorrectP1P2);
        return Response(c.p2 == 1 ? identity_.cardInfo : card_.Describe().serial, Sw::kOk);
    }

    std::optional<Response> Tries(CommandContext& ctx)
    {
        const std::uint8_t ref = ctx.apdu.p2;
        if (ref != kJc1SoPin && ref != kJc1UserPin)
            return Response(Sw::kFileNotFound);
        const int left = card_.Pins().TriesLeft(ref);
        // A blocked PIN is reported by the status word alone, without a data byte.
        if (left <= 0)
            return Response(0x63C0);
        // The high half is the limit and the low half what is left: two tries left of three give
        // 32.
        return Response(Bytes{static_cast<std::uint8_t>(kMaxTries << 4 | left)}, Sw::kOk);
    }

    // C2 L ref offset(2) data: a PIN's new value, or a piece of a key slot's private-key block.
    std::optional<Response> KeyUpdate(CommandContext& ctx)
    {
        const Bytes& d = ctx.apdu.data;
        // The length byte counts the reference, the offset and the piece. An 8-byte PIN makes it 3
        // + 8 = 0B in a record of 13 bytes.
        if (ctx.apdu.p1 != 0x01 || d.size() < 5 || d[0] != kKeyRecordTag || d[1] != d.size() - 2)
            return Response(Sw::kWrongData);
        const std::uint8_t ref = d[2];
        const std::size_t offset = static_cast<std::size_t>(d[3] << 8 | d[4]);
        const Bytes piece(d.begin() + 5, d.end());
        if (ref == kJc1SoPin || ref == kJc1UserPin)
        {
            if (!card_.IsVerified(kJc1SoPin))
                return Response(Sw::kSecurityNotSatisfied);
            // A PIN comes whole in one command; unlike a key block it is not collected in pieces.
            if (offset != 0 || piece.size() != 8)
                return Response(Sw::kWrongData);
            card_.Pins().SetPin(ref, piece);
            return Response(Sw::kOk);
        }
        if (ref < kJc1FirstKeySlot || ref >= kJc1FirstKeySlot + kJc1KeySlots)
            return Response(Sw::kFileNotFound);
        if (!card_.IsVerified(kJc1UserPin) && !card_.IsVerified(kJc1SoPin))
            return Response(Sw::kSecurityNotSatisfied);
        // The first piece for a slot creates its block, which is kept between commands until it is
        // complete.
        Bytes& block = blocks_[ref];
        // A piece may begin at the end of what has arrived or overlap it, but may not leave a gap.
        // The key is made as soon as the block reaches its full length, so the piece with the end
        // must come last.
        if (offset + piece.size() > kJc1KeyBlockLength || offset > block.size())
            return Response(Sw::kWrongData);
        block.resize(std::max(block.size(), offset + piece.size()));
        std::copy(piece.begin(), piece.end(), block.begin() + static_cast<long>(offset));
        if (block.size() < kJc1KeyBlockLength)
            return Response(Sw::kOk);
        const Bytes key = Jc1PrivateKeyFromBlock(block);
        // The block goes whether or not it gave a key, so after a refusal the host starts again at
        // offset 0. The reference taken above is invalid from here on.
        blocks_.erase(ref);
        if (key.empty())
            return Response(Sw::kWrongData);
        card_.Crypto().SetKey(ref, key);
        // Using the private key takes the user PIN, even when the SO loaded it.
        card_.Crypto().RequirePin(ref, kJc1UserPin);
        return Response(Sw::kOk);
    }

    std::optional<Response> PublicKey(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        // Other forms of the command are left to other handlers rather than refused.
        if (c.p1 != 0x9C || c.data.size() != 1)
            return std::nullopt;
        const std::uint8_t slot = c.data[0];
        if (!card_.Crypto().HasKey(slot))
            return Response(Sw::kFileNotFound);
        const Bytes record =
            Jc1PublicKeyRecord(slot, card_.Crypto().Modulus(slot), card_.Crypto().PublicExponent(slot));
        // The record is empty when the modulus or the exponent does not fit its layout.
        return record.empty() ? Response(Sw::kNoDiagnosis) : Response(record, Sw::kOk);
    }

    Pkcs15::Pkcs15Card& card_;
    Identity identity_;
    std::map<std::uint8_t, Bytes> blocks_;
    std::map<const File*, std::uint8_t> access_;
    // True at first, because the image already has its files; the installation block is refused
    // until Wipe has run.
    bool initialized_ = true;
};

// The token card whose applet state lives as long as the card.
class Jc1TokenCard : public Pkcs15::Pkcs15Card
{
  public:
    // The base class is built first, so the image's files exist when Attach gives them access
    // bytes.
    Jc1TokenCard(Pkcs15::Description d, Identity identity)
        : Pkcs15::Pkcs15Card(std::move(d)), applet_(*this, std::move(identity))
    {
        applet_.Attach();
    }

  private:
    // As a member it keeps its address for the card's whole life, which the pointers in its
    // handlers rely on.
    Jc1Card applet_;
};

FamilyCard MakeJc1(const FamilyInput& input, const Identity& identity)
{
    Pkcs15::Description d = Pkcs15::Demo(1024);
    d.historical = {'D', 'u', 'n', 'v', 'a', 'l', 'e', 'J', 'C', '1'};
    d.t0 = input.t0;
    d.label = identity.label;
    // The serial number starts with the ASCII letters JC1 and ends with the card type, so the two
    // families differ in it.
    d.serial = {0x4A, 0x43, 0x31, 0x00, 0x00, 0x00, 0x00, identity.cardType};
    d.multiFactorInfo.clear();
    // The stored length of 8 and the limit of three tries must agree with KeyUpdate,
    // InitializeCard and the answer of Tries.
    for (Pkcs15::Pin& pin : d.pins)
    {
        pin.reference = pin.so ? kJc1SoPin : kJc1UserPin;
        pin.authId = pin.so ? 0 : kJc1SoPin;
        pin.storedLength = 8;
        pin.padChar = 0x00;
        pin.tries = kMaxTries;
    }
    for (Pkcs15::KeyPair& key : d.keys)
    {
        key.keyReference = kJc1FirstKeySlot;
        key.authId = kJc1UserPin;
    }
    d.userPin = kJc1UserPin;
    d.rsaKeyCount = kJc1KeySlots;
    // The identity is shared and constant, so the renewal mark is cleared in a copy.
    Identity shown = identity;
    if (input.renewMark)
        shown.cardInfo[4] &= static_cast<std::uint8_t>(~kRenewMark);
    auto card = std::make_shared<Jc1TokenCard>(d, shown);
    // The applet's reset of the user PIN asks for the SO PIN it holds now.
    card->Pins().UnblockWith(kJc1UserPin, kJc1SoPin);
    {
        auto lock = card->Lock();
        // The slot count, then the record of every slot that holds a key.
        Bytes keyFile(1 + kJc1KeySlots * kJc1RecordLength, 0x00);
        keyFile[0] = kJc1KeySlots;
        for (const Pkcs15::KeyPair& key : d.keys)
        {
            // An empty record copies nothing and leaves the slot's place zero. The place is
            // counted from the first slot, after the count byte.
            const Bytes record =
                Jc1PublicKeyRecord(key.keyReference, key.key.modulus, key.key.publicExponent);
            std::copy(record.begin(), record.end(),
                      keyFile.begin() +
                          static_cast<long>(1 + (key.keyReference - kJc1FirstKeySlot) * kJc1RecordLength));
        }
        File& ef = card->Ef(Pkcs15::kKeyFile);
        ef.data() = keyFile;
        ef.update = AccessRule::Pin(kJc1UserPin);
    }
    FamilyCard made;
    made.card = card;
    return made;
}
} // namespace

// The body is a list of tag and length pairs, then the values in that order: slot, modulus,
// exponent, padding. Modulus and padding always make 129 bytes together, so the body has 10 + 129
// + 4 = 143 bytes and the record 10 + 143 + 2 = 155, whatever the key size. A 1024-bit key has a
// modulus length of 80 and one byte of padding.
Bytes Jc1PublicKeyRecord(std::uint8_t slot, const Bytes& modulus, const Bytes& exponent)
{
    constexpr std::size_t kExponentLength = 4;
    constexpr std::size_t kPaddedModulus = 129;
    if (exponent.size() > kExponentLength || modulus.size() > kPaddedModulus)
        return Bytes();
    // Zeros go in front before the reversal and so end up behind: 01 00 01 becomes 00 01 00 01 and
    // is written as 01 00 01 00.
    Bytes e(kExponentLength - exponent.size(), 0x00);
    e.insert(e.end(), exponent.begin(), exponent.end());
    const auto lm = static_cast<std::uint8_t>(modulus.size());
    const auto lp = static_cast<std::uint8_t>(kPaddedModulus - modulus.size());
    Bytes body{8, 0x01, 0x01, 0x10, lm, 0x13, static_cast<std::uint8_t>(kExponentLength), 0x00, lp, slot};
    const Bytes m = Reversed(modulus);
    const Bytes x = Reversed(e);
    body.insert(body.end(), m.begin(), m.end());
    body.insert(body.end(), x.begin(), x.end());
    body.insert(body.end(), lp, 0x00);
    // The length 143 is 00 8F; the record header shows it once plainly and once with the top bit
    // set, as 80 8F.
    const auto length = static_cast<std::uint16_t>(body.size());
    Bytes record{slot,
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 0x00,
                 0x00,
                 0x00,
                 0x09,
                 0x00,
                 static_cast<std::uint8_t>((length >> 8) | 0x80),
                 static_cast<std::uint8_t>(length)};
    record.insert(record.end(), body.begin(), body.end());
    record.insert(record.end(), {0x03, 0x00});
    return record;
}

Bytes Jc1PrivateKeyFromBlock(const Bytes& block)
{
    // Byte 0 is the size of the list of tag and length pairs, so it must be even and the list must
    // lie inside the block. The size test comes first, which makes reading byte 0 valid.
    if (block.size() != kJc1KeyBlockLength || block[0] % 2 != 0 || 1u + block[0] > block.size())
        return Bytes();
    std::map<std::uint8_t, Bytes> parts;
    // The values follow the list without gaps, in its order: five pairs make byte 0 equal 10, and
    // the first value starts at 11.
    std::size_t at = 1 + block[0];
    for (std::size_t i = 1; i + 1 <= block[0]; i += 2)
    {
        const std::uint8_t tag = block[i];
        const std::size_t length = block[i + 1];
        if (at + length > block.size())
            return Bytes();
        Bytes value(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + length));
        at += length;
        // The two CRT exponents come with 16 extra bytes in front, so a 64-byte exponent is listed
        // with length 80. They must go before the reversal, which would move them to the other
        // end.
        if (tag == 0x94 || tag == 0x95)
        {
            if (value.size() < kExponentPrefix)
                return Bytes();
            value.erase(value.begin(), value.begin() + kExponentPrefix);
        }
        parts[tag] = StripLeadingZeros(Reversed(value));
    }
    // The five parts needed are p, q, dp, dq and the CRT coefficient, in this order of tags. A
    // missing tag reads as empty here, and tags beyond these are ignored.
    for (std::uint8_t tag : {0x91, 0x92, 0x94, 0x95, 0x97})
        if (parts[tag].empty())
            return Bytes();
    Bn p = ToBn(parts[0x91]), q = ToBn(parts[0x92]), dp = ToBn(parts[0x94]), dq = ToBn(parts[0x95]),
       qinv = ToBn(parts[0x97]);
    // With p = 11, q = 17 and dp = 7, e is the inverse of 7 modulo 10, which is 3, and d the
    // inverse of 3 modulo 160, which is 107. BN_sub_word changes its operand, so p - 1 and q - 1
    // are made from copies; p and q are needed again below.
    Bn n(BN_new()), e(BN_new()), d(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new());
    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
    // The block holds no public exponent: the one dp inverts modulo p - 1 (65537 and its like).
    if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || !BN_sub_word(p1.get(), 1) ||
        !BN_sub_word(q1.get(), 1) || !BN_mod_inverse(e.get(), dp.get(), p1.get(), ctx.get()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
        !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()))
        return Bytes();
    // The builder refers to the numbers pushed into it until OSSL_PARAM_BLD_to_param has run, so
    // they must live until then.
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> build(OSSL_PARAM_BLD_new(),
                                                                     OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                              OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return Bytes();
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PrivateKey allocates the buffer itself. For an RSA key it writes
    // the PKCS #1 form that IsoCrypto::SetKey takes.
    const int length = i2d_PrivateKey(key, &der);
    EVP_PKEY_free(key);
    if (length <= 0)
        return Bytes();
    Bytes out(der, der + length);
    // The buffer holds the private key, so it is overwritten before it is freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

FamilyCard MakeJc1Family24(const FamilyInput& input)
{
    // 0x18 in the card information is 24 and has to agree with the type beside it.
    return MakeJc1(input,
                   {"jc1-24", 24, {0x00, 0x00, 0x18, 0x84, 0x8D, 0x06, 0x01, 0x03, 0x00, 0x00}, false});
}

FamilyCard MakeJc1Family23(const FamilyInput& input)
{
    // 0x17 is 23 in the same way; the final true selects the 80 F6 commands in Attach.
    return MakeJc1(input, {"jc1-23", 23, {0x00, 0x00, 0x17, 0xD1, 0x81, 0x00, 0x00, 0x03, 0x00, 0x00}, true});
}
} // namespace CardEmu
