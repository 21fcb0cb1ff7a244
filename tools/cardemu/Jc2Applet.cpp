/*
 * Emulates a Java Card applet's PINs, access lists, policies, files and key commands by hanging
 * handlers and hooks on a MakerApplet and its Card. Attach does this wiring, and it must run
 * before anything that uses card_, maker_ or crypto_. Successful PIN checks are kept for each
 * channel in verified_, and Allows weighs them against the lists that guard PINs, files,
 * directories and keys. The READ and UPDATE BINARY handlers refuse where a file's list isn't met
 * and otherwise return no answer of their own for file access. MakeJc2Card builds a card with the
 * bare applet, MakeJc2Token one with a PKCS #15 layout and keys.
 */
#include "cardemu/Jc2Applet.h"

#include "cardemu/CardImage.h"

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChange = 0x24;
constexpr std::uint8_t kInsPinState = 0x34;
constexpr std::uint8_t kInsGetPolicy = 0x54;
constexpr std::uint8_t kInsSetPolicy = 0x52;
constexpr std::uint8_t kInsExpire = 0x3D;
constexpr std::uint8_t kInsExpireEven = 0x16;
constexpr std::uint8_t kInsDisableChange = 0x3E;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint8_t kInsCreateFile = 0xE0;
constexpr std::uint8_t kInsResizeFile = 0xE2;
constexpr std::uint8_t kInsDeleteFile = 0xE4;
constexpr std::uint8_t kInsPutValue = 0xF4;
constexpr std::uint16_t kFileExists = 0x6A89;
// The applet grows no file to this size or beyond.
constexpr std::size_t kLargestFile = 0x8000;
constexpr std::uint8_t kCryptoBufferP1 = 0xFF;
constexpr std::size_t kCryptoBufferSize = 256;
constexpr std::uint16_t kImportBufferFid = 0xAE09;
// Where 80 3C 01 puts a wrapped key (the next free FID from here).
constexpr std::uint16_t kWrappedKeyFid = 0xAE10;
constexpr std::uint16_t kBlocked = 0x6983;
constexpr std::uint16_t kReferencedDataNotFound = 0x6A88;
constexpr std::uint8_t kListTag = 0x01;
constexpr std::uint8_t kEntryTag = 0x02;
// No PIN has it: a list naming it is never satisfied.
constexpr std::uint8_t kNobody = 0xFF;
// Capability numbers GET DATA 01 08 answers as supported: 1, public-key operations.
const std::set<std::uint16_t> kCapabilities = {1};

// The count sits in the low four bits of the status word: three tries left give 63C3, none gives
// 63C0.
std::uint16_t TriesStatus(int tries)
{
    return static_cast<std::uint16_t>(0x63C0 | (tries & 0x0F));
}

Bytes Text(const char* text)
{
    return Bytes(text, text + std::char_traits<char>::length(text));
}

Bytes Historical()
{
    return Text("DunvaleJC") + Bytes{25};
}

// Bit 0 is the top bit of the first content byte, and the 1 + skips the byte that counts unused
// bits. Bit 14 thus sets 02 in bits[2]. A bit past the end makes at() throw.
void SetBit(Bytes& bits, unsigned bit)
{
    bits.at(1 + bit / 8) |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
}

Bytes PolicyBits(const Jc2Options& o)
{
    // A DER BIT STRING of 24 named bits.
    Bytes content{0x00, 0x00, 0x00, 0x00};
    SetBit(content, 14); // PIN policies
    SetBit(content, 16); // SHA-2
    if (o.evenInsOnly)
        SetBit(content, 13);
    if (o.secureMessaging == SecureMessaging::Optional)
        SetBit(content, 21);
    if (o.secureMessaging == SecureMessaging::Mandatory)
        SetBit(content, 22);
    if (o.des)
        SetBit(content, 23);
    for (unsigned bit : o.capabilityBits)
        SetBit(content, bit);
    // The header is the BIT STRING tag and a length of 4: the unused-bits byte and three bytes of
    // flags. With only bits 14 and 16 set the whole value is 03 04 00 00 02 80.
    return Bytes{0x03, 0x04} + content;
}

// Translates the file layout's access rule into the applet's own list form, which Allows reads.
// For PIN 1 with security officer 0 the list is 01 06 02 01 01 02 01 00, meaning either of the
// two.
Bytes RuleList(const AccessRule& rule, std::uint8_t soPin)
{
    switch (rule.kind)
    {
    case AccessRule::Kind::Always:
        return Jc2Acl::Free();
    case AccessRule::Kind::Never:
        return Jc2Acl::Only(kNobody);
    case AccessRule::Kind::Verified:
        // What a PIN holder may do, the security officer may do too, as the layout writer sets it.
        return rule.ref == soPin ? Jc2Acl::Only(rule.ref) : Jc2Acl::Either(rule.ref, soPin);
    }
    // A kind outside the enumeration ends up closed to everybody.
    return Jc2Acl::Only(kNobody);
}

// A file counts as below itself, and a null file is below nothing. RemoveFile relies on both when
// it goes through the channels' current files.
bool Below(const File* f, const File& top)
{
    for (; f != nullptr; f = f->parent())
        if (f == &top)
            return true;
    return false;
}

// The DF's own children come first, then each subtree in order, so the nearest file wins when two
// DFs hold the same FID. The starting DF itself is never the result.
File* FindBelow(File* df, std::uint16_t fid)
{
    if (df == nullptr || !df->IsDf())
        return nullptr;
    if (File* child = df->Child(fid))
        return child;
    for (const auto& child : df->children())
    {
        if (File* found = FindBelow(child.get(), fid))
            return found;
    }
    return nullptr;
}

// Only the contents of EFs count, which matches CreateFile: it charges memory for an EF and
// nothing for a DF.
std::size_t SizeOf(const File& file)
{
    std::size_t size = file.IsEf() ? file.data().size() : 0;
    for (const auto& child : file.children())
        size += SizeOf(*child);
    return size;
}
} // namespace

bool ParseSecureMessaging(const std::string& text, SecureMessaging& out)
{
    if (text == "off")
        out = SecureMessaging::Off;
    else if (text == "optional")
        out = SecureMessaging::Optional;
    else if (text == "mandatory")
        out = SecureMessaging::Mandatory;
    else
        return false;
    return true;
}

// Each element is a one-byte tag, a one-byte length and the value. 10 01 05 12 02 01 00 gives 05
// under tag 10 and 01 00 under tag 12. A repeated tag keeps its last value, empty data is valid,
// and after a failure out may already hold the elements before the bad one.
bool ParseJc2Tlvs(const Bytes& data, std::map<std::uint8_t, Bytes>& out)
{
    std::size_t i = 0;
    while (i < data.size())
    {
        // The first test makes sure there is a length byte before the second one reads it.
        if (i + 2 > data.size() || i + 2 + data[i + 1] > data.size())
            return false;
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(i + 2);
        out[data[i]] = Bytes(begin, begin + data[i + 1]);
        i += 2 + data[i + 1];
    }
    return true;
}

namespace Jc2Acl
{
Bytes Free()
{
    return {kListTag, 0x00};
}

Bytes Only(std::uint8_t keyRef)
{
    return {kListTag, 0x03, kEntryTag, 0x01, keyRef};
}

// Two entries are alternatives, either of which satisfies the list. Both references inside a
// single entry would be required together.
Bytes Either(std::uint8_t a, std::uint8_t b)
{
    return {kListTag, 0x06, kEntryTag, 0x01, a, kEntryTag, 0x01, b};
}
} // namespace Jc2Acl

MakerAppletIdentity Jc2Applet::Identity(const Bytes& appletStatement, const Bytes& hostStatement,
                                        const Jc2Options& options)
{
    MakerAppletIdentity id = MakerAppletType(25, appletStatement, hostStatement);
    id.platform.capabilities = PolicyBits(options);
    if (!options.cardInfo.empty())
        id.platform.cardInfo = options.cardInfo;
    if (!options.serial.empty())
        id.platform.serial = options.serial;
    // These two edits come after the options' card information has been taken over, so they apply
    // to it as well. It must have at least eight bytes for this one, or at() throws.
    if (!options.rawCipher)
        id.platform.cardInfo.at(7) = 0x00;
    if (options.fresh)
        id.platform.cardInfo.at(4) &= 0x7F;
    // The support library names the same model as the card information.
    id.platform.modelString.assign(id.platform.cardInfo.begin() + 2, id.platform.cardInfo.end());
    id.platform.appletInstalled = !options.noApplet;
    // This has to follow the assignment of the model string, since it empties it again.
    if (options.unregistered)
    {
        id.platform.chipId = {0xC0, 0xFF, 0xEE, 0x99};
        id.platform.modelString.clear();
    }
    id.placeholderFiles = false;
    return id;
}

Jc2Applet::Jc2Applet(Bytes appletStatement, Bytes hostStatement, Jc2Options options)
    : appletStatement_(std::move(appletStatement)), hostStatement_(std::move(hostStatement)),
      options_(options)
{
}

// The handlers hold a plain pointer to the applet, so somebody has to keep the returned pointer
// for as long as the card takes commands. MakeJc2Card gives the card a share of it.
std::shared_ptr<Jc2Applet> Jc2Applet::Install(Card& card, const Bytes& appletStatement,
                                              const Bytes& hostStatement, const Jc2Options& options)
{
    auto applet = std::make_shared<Jc2Applet>(appletStatement, hostStatement, options);
    applet->MakeApplication(card);
    return applet;
}

File& Jc2Applet::MakeApplication(Card& card)
{
    auto lock = card.Lock();
    Attach(card, MakerApplet::Install(card, Identity(appletStatement_, hostStatement_, options_)));
    return maker_->Df();
}

// Connects the applet to one card. Handlers are member functions bound to this, and the crypto
// part is created last, because it gets its view of PINs, buffer and files through hooks that
// refer back here.
void Jc2Applet::Attach(Card& card, std::shared_ptr<MakerApplet> maker)
{
    card_ = &card;
    maker_ = std::move(maker);
    MakerApplet& a = *maker_;
    auto add = [this, &a](std::uint8_t cla, std::uint8_t ins,
                          std::optional<Response> (Jc2Applet::*handler)(CommandContext&))
    { a.AddCommand(cla, 0xFF, ins, [this, handler](CommandContext& c) { return (this->*handler)(c); }); };
    add(kClaIso, kInsVerify, &Jc2Applet::Verify);
    add(kClaIso, kInsChange, &Jc2Applet::Change);
    add(kClaIso, kInsReadBinary, &Jc2Applet::ReadBinary);
    add(kClaIso, kInsUpdateBinary, &Jc2Applet::UpdateBinary);
    add(kClaProprietary, kInsPinState, &Jc2Applet::PinState);
    add(kClaProprietary, kInsGetPolicy, &Jc2Applet::GetPolicy);
    add(kClaProprietary, kInsSetPolicy, &Jc2Applet::SetPolicy);
    add(kClaProprietary, options_.evenInsOnly ? kInsExpireEven : kInsExpire, &Jc2Applet::Expire);
    add(kClaProprietary, kInsDisableChange, &Jc2Applet::DisableChange);
    add(kClaProprietary, kInsPutValue, &Jc2Applet::NewPinValue);
    add(kClaProprietary, kInsCreateFile, &Jc2Applet::CreateFile);
    add(kClaProprietary, kInsResizeFile, &Jc2Applet::ResizeFile);
    add(kClaProprietary, kInsDeleteFile, &Jc2Applet::DeleteFile);
    AddAdminCommands(a);
    AddFormatHooks(card);
    // GET DATA is registered with the card itself, not with the MakerApplet like the commands
    // above.
    card.AddCommand(kClaIso, 0xFF, kInsGetData, [this](CommandContext& c) { return GetData(c); });
    Jc2Crypto::Hooks hooks;
    hooks.allows = [this](std::uint8_t channel, const Bytes& list) { return Allows(channel, list); };
    // The buffer can be used once: taking it empties it, and the next take fails until UPDATE
    // BINARY with P1 FF has filled it again. Any write makes it 256 bytes long, so n may then be 1
    // to 256.
    hooks.takeBuffer = [this](std::size_t n) -> std::optional<Bytes>
    {
        if (n == 0 || n > cryptoBuffer_.size())
            return std::nullopt;
        Bytes input(cryptoBuffer_.begin(), cryptoBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
        cryptoBuffer_.clear();
        return input;
    };
    hooks.importBuffer = [](CommandContext& c) -> std::optional<Bytes>
    {
        const File* df = c.channel.currentDf;
        const File* ef = df != nullptr ? df->Child(kImportBufferFid) : nullptr;
        if (ef == nullptr || !ef->IsEf())
            return std::nullopt;
        return ef->data();
    };
    hooks.makeFile = [this](CommandContext& c, const Bytes& contents,
                            const Bytes& list) -> std::optional<std::uint16_t>
    {
        File* df = c.channel.currentDf;
        // Memory is taken in the last test, so nothing is charged when there is no DF to put the
        // file in.
        if (df == nullptr || !df->IsDf() || !TakeMemory(static_cast<long>(contents.size())))
            return std::nullopt;
        // With AE10 and AE11 present in this DF the new file becomes AE12. The FID is returned
        // because the caller can't know it beforehand.
        std::uint16_t fid = kWrappedKeyFid;
        while (df->Child(fid) != nullptr)
            ++fid;
        SetRights(card_->Fs().AddEf(*df, fid, contents), list, list);
        return fid;
    };
    hooks.evenIns = options_.evenInsOnly;
    crypto_ = std::make_unique<Jc2Crypto>(std::move(hooks));
    crypto_->Attach(a);
    // Needs crypto_, so it stands after its creation. The key can be used only once the user PIN
    // is verified.
    if (options_.des)
        crypto_->SetSecretKey(kDesKeyRef, DesKeyValue(), Jc2Acl::Only(kUserPin));
    a.AddChannelHook([this](std::uint8_t channel) { EndChannel(channel); });
    card.AddResetHook(
        [this](Card&)
        {
            for (auto& v : verified_)
                v.clear();
        });
}

void Jc2Applet::AddPin(const Pkcs15::Pin& pin)
{
    AddPin(pin.reference, pin.value, pin.tries, Jc2Acl::Only(options_.soPin));
}

// The value is brought to exactly pinLength bytes, filled with the pad character or cut, since a
// stored value is compared as a whole block.
void Jc2Applet::AddPin(std::uint8_t keyRef, const std::string& value, int tries, const Bytes& admin)
{
    Pin pin;
    pin.value = Bytes(value.begin(), value.end());
    pin.value.resize(options_.pinLength, options_.pinPad);
    pin.maxTries = pin.triesLeft = tries;
    pin.admin = admin;
    pin.policy[0] = {static_cast<std::uint8_t>(options_.policyVersion != 0 ? 1 : 0)};
    pin.policy[1] = {options_.policyVersion};
    // PINs may be added before Attach, when there is no card whose lock could be taken.
    if (card_ != nullptr)
    {
        auto lock = card_->Lock();
        pins_[keyRef] = pin;
        return;
    }
    pins_[keyRef] = pin;
}

void Jc2Applet::Guard(File& ef, const AccessRule& read, const AccessRule& update)
{
    SetRights(ef, RuleList(read, options_.soPin), RuleList(update, options_.soPin));
}

// The file's own rules are opened so that the applet's lists alone decide, in ReadBinary and
// UpdateBinary. The entry is keyed by the file's address, so RemoveFile has to drop it before the
// file goes.
void Jc2Applet::SetRights(File& ef, const Bytes& read, const Bytes& update)
{
    ef.read = AccessRule::Always();
    ef.update = AccessRule::Always();
    rights_[&ef] = Rights{read, update};
}

// Only the low four bits of the state change, so a PIN in state 81 goes to 82 and its change stays
// disabled. An unknown reference is ignored.
void Jc2Applet::ExpirePin(std::uint8_t keyRef)
{
    auto lock = card_->Lock();
    if (Pin* pin = Find(keyRef))
        pin->state = static_cast<std::uint8_t>((pin->state & 0xF0) | 0x02);
}

void Jc2Applet::SetMemoryStatus(const Bytes& status)
{
    auto lock = card_->Lock();
    memoryStatus_ = status;
}

void Jc2Applet::SetPolicyValue(std::uint8_t keyRef, std::uint8_t parameter, const Bytes& value)
{
    auto lock = card_->Lock();
    if (Pin* pin = Find(keyRef))
        pin->policy[parameter] = value;
}

void Jc2Applet::SetDfList(File& df, const Bytes& list)
{
    auto lock = card_->Lock();
    dfLists_[&df] = list;
}

void Jc2Applet::SetPrivateKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey)
{
    auto lock = card_->Lock();
    privateKeys_[keyRef] = rsaPrivateKey;
}

// The pointer leads into the applet's table and is good only until that entry is removed or the
// state is cleared.
const Bytes* Jc2Applet::PrivateKey(std::uint8_t keyRef) const
{
    auto it = privateKeys_.find(keyRef);
    return it == privateKeys_.end() ? nullptr : &it->second;
}

// Each CREATE FILE uses up one of these status words, in order, before its data is even looked at.
// Once the list is empty, creation works as usual.
void Jc2Applet::FailNextCreates(std::vector<std::uint16_t> statusWords)
{
    auto lock = card_->Lock();
    failCreates_ = std::move(statusWords);
}

const Bytes* Jc2Applet::ReadList(const File& ef) const
{
    auto it = rights_.find(&ef);
    return it == rights_.end() ? nullptr : &it->second.read;
}

const Bytes* Jc2Applet::UpdateList(const File& ef) const
{
    auto it = rights_.find(&ef);
    return it == rights_.end() ? nullptr : &it->second.update;
}

// An unknown PIN gives -1, which sets it apart from a blocked one with 0 tries.
int Jc2Applet::TriesLeft(std::uint8_t keyRef) const
{
    auto it = pins_.find(keyRef);
    return it == pins_.end() ? -1 : it->second.triesLeft;
}

std::uint8_t Jc2Applet::State(std::uint8_t keyRef) const
{
    auto it = pins_.find(keyRef);
    return it == pins_.end() ? 0 : it->second.state;
}

bool Jc2Applet::Verified(std::uint8_t channel, std::uint8_t keyRef) const
{
    return verified_.at(channel).count(keyRef) != 0;
}

std::map<std::uint8_t, Bytes> Jc2Applet::WrittenPolicy(std::uint8_t keyRef) const
{
    auto it = pins_.find(keyRef);
    return it == pins_.end() ? std::map<std::uint8_t, Bytes>{} : it->second.written;
}

Jc2Applet::Pin* Jc2Applet::Find(std::uint8_t keyRef)
{
    auto it = pins_.find(keyRef);
    return it == pins_.end() ? nullptr : &it->second;
}

// A list is a run of entries: one fully verified entry is enough, and inside an entry every
// reference must be verified. For 01 06 02 01 01 02 01 00 with only PIN 0 verified, the first
// entry fails and the second allows it. An empty list allows everybody, and a malformed header
// allows nobody.
bool Jc2Applet::Allows(std::uint8_t channel, const Bytes& list) const
{
    if (list.size() < 2 || list[0] != kListTag || list[1] != list.size() - 2)
        return false;
    if (list[1] == 0)
        return true;
    // Works on a copy, because the next step may add a reference for this one question. Where an
    // application DF is set, the configured SO PIN also satisfies lists that name kSoPin.
    std::set<std::uint8_t> verified = verified_.at(channel);
    if (options_.applicationDf != 0 && verified.count(options_.soPin) != 0)
        verified.insert(kSoPin);
    std::size_t i = 2;
    while (i < list.size())
    {
        if (list[i] != kEntryTag || i + 1 >= list.size() || i + 2 + list[i + 1] > list.size())
            return false;
        const std::size_t n = list[i + 1];
        // An entry without references is never satisfied; otherwise it would open the list to
        // everybody.
        bool all = n != 0;
        for (std::size_t r = 0; r < n; ++r)
            all = all && verified.count(list[i + 2 + r]) != 0;
        if (all)
            return true;
        i += 2 + n;
    }
    return false;
}

// Plain commands are refused only if the options make secure messaging mandatory,
// SwitchSecureMessaging hasn't turned it off, and the platform isn't unwrapping a command just
// now.
bool Jc2Applet::RefusedPlain() const
{
    return options_.secureMessaging == SecureMessaging::Mandatory && !smOff_ &&
           !maker_->Platform()->Unwrapping();
}

void Jc2Applet::SetVerified(std::uint8_t channel, std::uint8_t keyRef, bool verified)
{
    if (verified)
        verified_.at(channel).insert(keyRef);
    else
        verified_.at(channel).erase(keyRef);
    // The card's ISO commands (signing) see a PIN verified on any channel.
    bool anywhere = false;
    // The card keeps one flag for a PIN, not one for each channel. If PIN 1 is verified on
    // channels 0 and 2 and channel 0 drops it, the flag stays set because of channel 2.
    for (const auto& v : verified_)
        anywhere = anywhere || v.count(keyRef) != 0;
    card_->SetVerified(keyRef, anywhere);
}

void Jc2Applet::EndChannel(std::uint8_t channel)
{
    // Copied first, because SetVerified erases from the very set this loop would otherwise be
    // walking.
    const std::set<std::uint8_t> ended = verified_.at(channel);
    for (std::uint8_t ref : ended)
        SetVerified(channel, ref, false);
}

// Versions add up: parameter 37 is known from version 2 on and 52 from version 3 on, while version
// 0 knows none.
bool Jc2Applet::PolicyParameterKnown(std::uint8_t parameter) const
{
    static const std::set<std::uint8_t> v1 = {0, 16, 17, 32, 33, 35, 48, 49, 50, 51, 64};
    static const std::set<std::uint8_t> v2 = {2, 37};
    static const std::set<std::uint8_t> v3 = {18, 52, 67};
    const std::uint8_t v = options_.policyVersion;
    return (v >= 1 && v1.count(parameter) != 0) || (v >= 2 && v2.count(parameter) != 0) ||
           (v >= 3 && v3.count(parameter) != 0);
}

std::optional<Response> Jc2Applet::Verify(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x00)
        return Response(Sw::kIncorrectP1P2);
    if (RefusedPlain())
        return Response(Sw::kSecurityNotSatisfied);
    Pin* pin = Find(c.p2);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    // Empty data only asks: it reports a PIN already verified or the tries left, and costs no try.
    if (c.data.empty())
        return Response(Verified(c.channel, c.p2) ? Sw::kOk : TriesStatus(pin->triesLeft));
    if (pin->triesLeft == 0)
        return Response(kBlocked);
    // A PIN block of the wrong length is refused before the comparison and so costs no try. For
    // other kinds there is no length check, and wrong data of any length counts as a failed try.
    if (pin->kind == 0 && c.data.size() != BlockLength(c.p2, *pin))
        return Response(Sw::kWrongLength);
    if (c.data != pin->value)
    {
        // A wrong value also ends an earlier verification on this channel; other channels keep
        // theirs. The test for zero tries above keeps the count from going negative.
        SetVerified(c.channel, c.p2, false);
        --pin->triesLeft;
        return Response(TriesStatus(pin->triesLeft));
    }
    pin->triesLeft = pin->maxTries;
    SetVerified(c.channel, c.p2, true);
    return Response(Sw::kOk);
}

// P1 01 lets an administrator set a value without the old one, and also frees a blocked PIN. P1 00
// is the holder's change: the old block followed by the new one, with a wrong old block counted as
// in Verify.
std::optional<Response> Jc2Applet::Change(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 > 0x01)
        return Response(Sw::kIncorrectP1P2);
    if (RefusedPlain())
        return Response(Sw::kSecurityNotSatisfied);
    Pin* pin = Find(c.p2);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    const std::size_t n = BlockLength(c.p2, *pin);
    if (c.p1 == 0x01)
    {
        // A new value without the old one: only for the PIN's administrators.
        if (!Allows(c.channel, pin->admin))
            return Response(Sw::kSecurityNotSatisfied);
        if (c.data.size() != n)
            return Response(Sw::kWrongLength);
        pin->value = c.data;
        pin->triesLeft = pin->maxTries;
        // The low four bits become 1, meaning a value has been set, and the upper ones stay. A PIN
        // whose change was disabled (80) thus remains so after a reset.
        pin->state = static_cast<std::uint8_t>((pin->state & 0xF0) | 0x01);
        return Response(Sw::kOk);
    }
    if (pin->triesLeft == 0)
        return Response(kBlocked);
    // Set by DisableChange. It stops only the holder's change, since the administrators' branch
    // has returned by now.
    if ((pin->state & 0xF0) == 0x80)
        return Response(Sw::kConditionsNotSatisfied);
    if (c.data.size() != 2 * n)
        return Response(Sw::kWrongLength);
    if (!std::equal(pin->value.begin(), pin->value.end(), c.data.begin()))
    {
        SetVerified(c.channel, c.p2, false);
        --pin->triesLeft;
        return Response(TriesStatus(pin->triesLeft));
    }
    // With 16-byte blocks the command has 32 bytes; the second half, from offset 16, becomes the
    // new value.
    pin->value.assign(c.data.begin() + static_cast<std::ptrdiff_t>(n), c.data.end());
    pin->triesLeft = pin->maxTries;
    pin->state = static_cast<std::uint8_t>((pin->state & 0xF0) | 0x01);
    SetVerified(c.channel, c.p2, true);
    return Response(Sw::kOk);
}

// Takes an element C2 with its length, the PIN reference, two bytes that aren't looked at, and the
// new value. For a 16-byte block that is 21 bytes in all, with 19 in the length byte. Data of
// another shape, or for an object that isn't a PIN, gets no answer here.
std::optional<Response> Jc2Applet::NewPinValue(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x01 || c.data.size() < 5 || c.data[0] != 0xC2)
        return std::nullopt;
    Pin* pin = Find(c.data[2]);
    if (pin == nullptr || pin->kind != 0)
        return std::nullopt;
    if (RefusedPlain())
        return Response(Sw::kSecurityNotSatisfied);
    if (c.data[1] != c.data.size() - 2 || c.data.size() - 5 != BlockLength(c.data[2], *pin))
        return Response(Sw::kWrongLength);
    if (!Allows(c.channel, pin->admin))
        return Response(Sw::kSecurityNotSatisfied);
    pin->value.assign(c.data.begin() + 5, c.data.end());
    pin->triesLeft = pin->maxTries;
    pin->state = static_cast<std::uint8_t>((pin->state & 0xF0) | 0x01);
    return Response(Sw::kOk);
}

// Answers with the tries allowed, the tries left and the state byte. No list is consulted, so a
// host can ask before any PIN has been verified.
std::optional<Response> Jc2Applet::PinState(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x00)
        return Response(Sw::kIncorrectP1P2);
    const Pin* pin = Find(c.p2);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    return Response(Bytes{static_cast<std::uint8_t>(pin->maxTries), static_cast<std::uint8_t>(pin->triesLeft),
                          pin->state},
                    Sw::kOk);
}

// Here P1 names the PIN and P2 the parameter, whereas the other PIN commands have the reference in
// P2.
std::optional<Response> Jc2Applet::GetPolicy(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    const Pin* pin = Find(c.p1);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    auto it = pin->policy.find(c.p2);
    if (it == pin->policy.end())
        return Response(kReferencedDataNotFound);
    return Response(it->second, Sw::kOk);
}

std::optional<Response> Jc2Applet::SetPolicy(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    Pin* pin = Find(c.p1);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    if (!Allows(c.channel, pin->admin))
        return Response(Sw::kSecurityNotSatisfied);
    // Parameter 0 is 00 when the applet was set up with policy version 0; such a PIN takes no
    // policies at all.
    if (pin->policy[0] == Bytes{0x00})
        return Response(Sw::kConditionsNotSatisfied);
    if (!PolicyParameterKnown(c.p2))
        return Response(Sw::kIncorrectP1P2);
    if (c.data.empty())
        return Response(Sw::kWrongLength);
    // policy holds the values in force, including those set when the PIN was made. written holds
    // only what came through this command, which is what WrittenPolicy reports.
    pin->policy[c.p2] = c.data;
    pin->written[c.p2] = c.data;
    return Response(Sw::kOk);
}

// The new state keeps the bits in keepState and adds those in setState. From state 01, Expire
// (keep F0, set 02) gives 02, and DisableChange (keep FF, set 80) gives 81.
std::optional<Response> Jc2Applet::Administer(CommandContext& ctx, std::uint8_t setState,
                                              std::uint8_t keepState)
{
    const Command& c = ctx.apdu;
    Pin* pin = Find(c.p2);
    if (c.p1 != 0x00 || pin == nullptr)
        return Response(pin == nullptr ? kReferencedDataNotFound : Sw::kIncorrectP1P2);
    if (!Allows(c.channel, pin->admin))
        return Response(Sw::kSecurityNotSatisfied);
    pin->state = static_cast<std::uint8_t>((pin->state & keepState) | setState);
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::Expire(CommandContext& ctx)
{
    return Administer(ctx, 0x02, 0xF0);
}

std::optional<Response> Jc2Applet::DisableChange(CommandContext& ctx)
{
    return Administer(ctx, 0x80, 0xFF);
}

// With the top bit of P1 set, its low five bits are a short file identifier in the current DF: 83
// means file 3. Otherwise the selected EF is meant. The result may be null.
File* Jc2Applet::TargetEf(CommandContext& ctx) const
{
    const Command& c = ctx.apdu;
    if ((c.p1 & 0x80) != 0)
        return ctx.channel.currentDf != nullptr ? ctx.channel.currentDf->ChildBySfi(c.p1 & 0x1F) : nullptr;
    return ctx.channel.currentEf;
}

std::optional<Response> Jc2Applet::ReadBinary(CommandContext& ctx)
{
    const File* ef = TargetEf(ctx);
    auto it = rights_.find(ef);
    if (it != rights_.end() && !Allows(ctx.apdu.channel, it->second.read))
        return Response(Sw::kSecurityNotSatisfied);
    // No answer means no objection: files without lists, and a missing target, also come here.
    return std::nullopt;
}

std::optional<Response> Jc2Applet::UpdateBinary(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (RefusedPlain())
        return Response(Sw::kSecurityNotSatisfied);
    // Tested before TargetEf, which would take P1 FF for short identifier 31.
    if (c.p1 == kCryptoBufferP1)
    {
        if (c.p2 + c.data.size() > kCryptoBufferSize)
            return Response(Sw::kWrongLength);
        // The first write makes a zeroed buffer of 256 bytes, and later writes keep what is there,
        // so a long input can be sent in pieces at offsets given by P2. The size check above keeps
        // the copy inside it.
        cryptoBuffer_.resize(kCryptoBufferSize, 0x00);
        std::copy(c.data.begin(), c.data.end(), cryptoBuffer_.begin() + c.p2);
        return Response(Sw::kOk);
    }
    const File* ef = TargetEf(ctx);
    auto it = rights_.find(ef);
    if (it != rights_.end() && !Allows(c.channel, it->second.update))
        return Response(Sw::kSecurityNotSatisfied);
    return std::nullopt;
}

std::optional<Response> Jc2Applet::GetData(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x01 || (c.p2 != 0x02 && c.p2 != 0x03 && c.p2 != 0x08))
        return std::nullopt;
    if (c.p2 == 0x03)
        return Response(Bytes{0x02, 0x01, 0x00, 0x00}, Sw::kOk);
    if (c.p2 == 0x02)
    {
        if (!c.data.empty())
            return Response(Sw::kWrongLength);
        // The applet as delivered has no status until INITIALIZE CARD.
        if (memoryStatus_.empty() || !Initialized())
            return Response(kReferencedDataNotFound);
        Bytes status = memoryStatus_;
        // With this option the slot byte tells how far the slots are used, not how many exist:
        // keys 0, 1 and 4 give 5, the highest reference plus one.
        if (options_.keySlotsInUse && status.size() > 2)
        {
            // In rising order.
            const std::vector<std::uint8_t> refs = crypto_->RsaKeyRefs();
            status[2] = refs.empty() ? 0 : static_cast<std::uint8_t>(refs.back() + 1);
        }
        return Response(status, Sw::kOk);
    }
    if (c.data.size() != 2)
        return Response(Sw::kWrongLength);
    const std::uint16_t capability = static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]);
    return Response(kCapabilities.count(capability) != 0 ? Sw::kOk : kReferencedDataNotFound);
}

const Bytes& Jc2Applet::DesKeyValue()
{
    static const Bytes value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
    return value;
}

// A DF without a list may be changed by anybody.
bool Jc2Applet::MayChange(std::uint8_t channel, const File& df) const
{
    auto it = dfLists_.find(&df);
    return it == dfLists_.end() || Allows(channel, it->second);
}

// Bytes 0 and 1 of the status are the free memory, high byte first. Taking 0x100 from 40 00 leaves
// 3F 00. A negative size gives memory back, up to FFFF at most. Without a status nothing is
// counted, and a refused request changes nothing.
bool Jc2Applet::TakeMemory(long size)
{
    if (memoryStatus_.size() < 2)
        return true;
    const long free = memoryStatus_[0] << 8 | memoryStatus_[1];
    if (size > free)
        return false;
    const long left = std::min(free - size, 0xFFFFL);
    memoryStatus_[0] = static_cast<std::uint8_t>(left >> 8);
    memoryStatus_[1] = static_cast<std::uint8_t>(left & 0xFF);
    return true;
}

std::optional<Response> Jc2Applet::CreateFile(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (!failCreates_.empty())
    {
        const std::uint16_t sw = failCreates_.front();
        failCreates_.erase(failCreates_.begin());
        return Response(sw);
    }
    std::map<std::uint8_t, Bytes> fcp;
    // Indexing creates an empty value for a missing tag, which then fails the size test. Only tags
    // 10, 11 and 12 are touched this way, so the count() tests on the optional lists below still
    // tell whether those were sent.
    if (!ParseJc2Tlvs(c.data, fcp) || fcp[0x10].size() != 1 || fcp[0x11].size() != 1 || fcp[0x12].size() != 2)
        return Response(Sw::kWrongData);
    const std::uint16_t fid = static_cast<std::uint16_t>(c.p1 << 8 | c.p2);
    const std::uint8_t block = fcp[0x10][0];
    const std::size_t size = static_cast<std::size_t>(fcp[0x12][0] << 8 | fcp[0x12][1]);
    File* df = ctx.channel.currentDf;
    if (df == nullptr || !df->IsDf())
        return Response(Sw::kConditionsNotSatisfied);
    if (!MayChange(c.channel, *df))
        return Response(Sw::kSecurityNotSatisfied);
    if (fid == kNoFid || fid == kMfFid || fid == 0xFFFF || fid == 0x3FFF)
        return Response(Sw::kIncorrectP1P2);
    if (df->Child(fid) != nullptr)
        return Response(kFileExists);
    // Kind 01 makes a DF, with tag 08 as the list of who may change it. It costs no memory, and
    // the size sent with it isn't used.
    if (fcp[0x11][0] == 0x01)
    {
        dfLists_[&card_->Fs().AddDf(*df, fid)] = fcp.count(0x08) != 0 ? fcp[0x08] : Jc2Acl::Free();
        return Response(Sw::kOk);
    }
    if (fcp[0x11][0] != 0x02)
        return Response(Sw::kWrongData);
    // The last step that can refuse, so a failed creation never uses up memory.
    if (!TakeMemory(static_cast<long>(size)))
        return Response(Sw::kNotEnoughMemory);
    // The block number is how the library reads the file: its short identifier where one can be.
    const std::uint8_t sfi = block >= 1 && block <= 30 && df->ChildBySfi(block) == nullptr ? block : 0;
    File& ef = card_->Fs().AddEf(*df, fid, Bytes(size, 0x00), sfi);
    SetRights(ef, fcp.count(0x04) != 0 ? fcp[0x04] : Jc2Acl::Free(),
              fcp.count(0x05) != 0 ? fcp[0x05] : Jc2Acl::Free());
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::ResizeFile(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.data.size() != 2)
        return Response(Sw::kWrongLength);
    File* ef = ctx.channel.currentEf;
    if (ef == nullptr)
        return Response(Sw::kNoCurrentEf);
    auto it = rights_.find(ef);
    // Growing a file counts as updating it and follows the same list as UpdateBinary.
    if (it != rights_.end() && !Allows(c.channel, it->second.update))
        return Response(Sw::kSecurityNotSatisfied);
    const std::size_t size = static_cast<std::size_t>(c.data[0] << 8 | c.data[1]);
    // The applet only grows files: a file with room already is left as it is.
    if (size <= ef->data().size() || size >= kLargestFile)
        return Response(Sw::kWrongData);
    // Only the growth is charged: going from 100 to 300 bytes takes 200. The old contents stay and
    // the new bytes are zero.
    if (!TakeMemory(static_cast<long>(size - ef->data().size())))
        return Response(Sw::kNotEnoughMemory);
    ef->data().resize(size, 0x00);
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::DeleteFile(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.data.size() != 2)
        return Response(Sw::kWrongLength);
    // Handled apart because FindBelow looks only underneath the current DF and would never come
    // upon the MF.
    if (c.data == Bytes{0x3F, 0x00})
        return DeleteMf(ctx);
    // The applet finds the file below the current DF, so a file of DF 4302 goes with the MF selected.
    File* file = FindBelow(ctx.channel.currentDf, static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]));
    if (file == nullptr)
        return Response(Sw::kFileNotFound);
    // What counts is the list of the DF holding the file, not the file's own update list.
    // FindBelow returns only children, so there is a parent.
    File* df = file->parent();
    if (!MayChange(c.channel, *df))
        return Response(Sw::kSecurityNotSatisfied);
    RemoveFile(*file);
    return Response(Sw::kOk);
}

// Clears away whatever refers to the file or to something below it, then removes it. The removal
// must come last: Below follows parent pointers and SizeOf reads the contents, and both need the
// tree intact.
void Jc2Applet::RemoveFile(File& file)
{
    File* df = file.parent();
    // Any channel may stand inside the removed part, not just the one that sent the command. Such
    // a channel falls back to the parent DF and loses its current EF.
    for (std::uint8_t n = 0; n < Card::kChannels; ++n)
    {
        ChannelState& ch = card_->Channel(n);
        if (Below(ch.currentEf, file))
            ch.currentEf = nullptr;
        if (Below(ch.currentDf, file))
            ch.currentDf = df;
    }
    for (auto r = rights_.begin(); r != rights_.end();)
        r = Below(r->first, file) ? rights_.erase(r) : std::next(r);
    for (auto l = dfLists_.begin(); l != dfLists_.end();)
        l = Below(l->first, file) ? dfLists_.erase(l) : std::next(l);
    // The negative size returns the memory of the whole subtree to the free count.
    TakeMemory(-static_cast<long>(SizeOf(file)));
    card_->Fs().Remove(file);
}

std::shared_ptr<Card> MakeJc2Card(const Bytes& appletStatement, const Bytes& hostStatement,
                                  const Jc2Options& options, std::shared_ptr<Jc2Applet>* applet)
{
    auto card = std::make_shared<Card>(MakeAtr(Historical(), true));
    auto installed = Jc2Applet::Install(*card, appletStatement, hostStatement, options);
    // The card's command handlers call into the applet: the card keeps it.
    card->AddResetHook([installed](Card&) {});
    if (applet)
        *applet = installed;
    return card;
}

// Describes a token, lets the caller adjust the description, and builds the card from it with this
// applet as its host. The DF lists, private keys and memory status are filled in afterwards,
// because they need the finished file tree.
std::shared_ptr<Pkcs15::Pkcs15Card> MakeJc2Token(const Bytes& appletStatement, const Bytes& hostStatement,
                                                 const Jc2Options& options, bool t0,
                                                 std::shared_ptr<Jc2Applet>* applet, unsigned modulusBits,
                                                 const std::function<void(Pkcs15::Description&)>& adjust)
{
    constexpr std::uint16_t kObjectDf = 0x4302;
    constexpr std::uint16_t kImportDf = 0xAE09;
    Pkcs15::Description d = Pkcs15::Demo(modulusBits);
    d.historical = Historical();
    d.t0 = t0;
    d.label = "JC2 Demo Token";
    d.manufacturer = "Dunvale";
    d.serial = {0x4A, 0x43, 0x32, 0x00, 0x00, 0x00, 0x00, 0x01};
    d.objectDf = kObjectDf;
    d.multiFactorInfo = {0x04, 0x01, Jc2Applet::kUserPin};
    // The SO PIN is governed by no other PIN, and the rest by the SO PIN.
    for (Pkcs15::Pin& pin : d.pins)
    {
        pin.reference = pin.so ? Jc2Applet::kSoPin : Jc2Applet::kUserPin;
        pin.authId = pin.so ? 0 : Jc2Applet::kSoPin;
        pin.storedLength = static_cast<std::uint8_t>(options.pinLength);
        pin.padChar = 0x00;
        if (pin.so)
            pin.lastChange = "20260101120000Z";
    }
    for (Pkcs15::KeyPair& key : d.keys)
    {
        key.keyReference = 0;
        key.authId = Jc2Applet::kUserPin;
    }
    d.userPin = Jc2Applet::kUserPin;
    // Runs after the defaults and before anything is built, so the caller's changes reach the
    // serial number, the card and the keys.
    if (adjust)
        adjust(d);
    Jc2Options tokenOptions = options;
    // Bytes 2 to 9 read as the JCOP41 standard card once recognition clears the top bit of byte 4.
    if (tokenOptions.cardInfo.empty())
        tokenOptions.cardInfo = {0x00, 0x00, 0x19, 0xC1, 0x84, 0x00, 0x00, 0x0D, 0x00, 0x00};
    if (tokenOptions.serial.empty())
        tokenOptions.serial = d.serial;
    // The host has to exist before the card, whose description carries it.
    auto host = std::make_shared<Jc2Applet>(appletStatement, hostStatement, tokenOptions);
    d.host = host;
    auto card = std::make_shared<Pkcs15::Pkcs15Card>(d);
    {
        // Held over the whole setup, while the setters called here take the card's lock again, so
        // that lock has to be one a thread can take twice.
        auto lock = card->Lock();
        const Bytes soOrUser = Jc2Acl::Either(Jc2Applet::kUserPin, Jc2Applet::kSoPin);
        File& app = host->Maker()->Df();
        host->SetDfList(*app.Child(kObjectDf), soOrUser);
        host->SetDfList(card->Fs().AddDf(app, kImportDf), soOrUser);
        // The applet signs with the token's keys, each under its PIN.
        for (const Pkcs15::KeyPair& key : d.keys)
        {
            // Each key goes to two places: the applet's own table, which PrivateKey reads, and the
            // crypto part, where a list naming the key's PIN guards its use.
            host->SetPrivateKey(key.keyReference, key.key.privateKey);
            host->Crypto().SetKey(key.keyReference, key.key.privateKey, Jc2Acl::Only(key.authId));
        }
    }
    // Free memory 4000, RSA key slots 32, -, authentication objects (twice).
    host->SetMemoryStatus({0x40, 0x00, 0x20, 0x00, 0x02, 0x02});
    if (options.userPinExpired)
        host->ExpirePin(Jc2Applet::kUserPin);
    if (applet)
        *applet = host;
    return card;
}

} // namespace CardEmu
