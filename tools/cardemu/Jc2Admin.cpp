// The Java Card v2 applet's administration commands and its contents in the card's state file.
#include "cardemu/Jc2Applet.h"

#include <algorithm>
#include <istream>
#include <ostream>

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsInitialize = 0xAE;
constexpr std::uint8_t kInsCreatePin = 0x30;
constexpr std::uint8_t kInsCreateFingerprint = 0x31;
constexpr std::uint8_t kInsCreateFingerprintEven = 0x18;
constexpr std::uint8_t kInsCreateAuthKey = 0x36;
constexpr std::uint8_t kInsDeleteAuthObject = 0x33;
constexpr std::uint8_t kInsDeleteAuthObjectEven = 0x06;
constexpr std::uint8_t kInsSecureMessaging = 0x3F;
constexpr std::uint16_t kReferencedDataNotFound = 0x6A88;
constexpr std::uint16_t kIncorrectP1P2 = 0x6A86;
// Kinds of authentication objects (Pin::kind).
constexpr std::uint8_t kPinKind = 0;
// SaveState writes these kinds as plain numbers and LoadStatement reads them back, so renumbering
// them would change the meaning of state files already written.
constexpr std::uint8_t kFingerprintKind = 1;
constexpr std::uint8_t kHybridFingerprintKind = 2;
constexpr std::uint8_t kAuthKeyKind = 3;
// Key references the applet hands out for PIN-like objects.
constexpr int kLastPinReference = 15;

// Reads through unsigned long because extracting straight into a std::uint8_t takes one character:
// the text 15 would give the code of '1' and leave the 5 in the stream. On failure out keeps its
// value.
template <typename T> bool ReadNumber(std::istream& in, T& out)
{
    unsigned long v = 0;
    if (!(in >> v))
        return false;
    out = static_cast<T>(v);
    return true;
}
} // namespace

// Called by Attach, so these commands join the applet's others on the same MakerApplet. The
// handlers capture this, so the Jc2Applet has to outlive them.
void Jc2Applet::AddAdminCommands(MakerApplet& a)
{
    using H = std::optional<Response> (Jc2Applet::*)(CommandContext&);
    auto add = [this, &a](std::uint8_t cla, std::uint8_t ins, H handler)
    { a.AddCommand(cla, 0xFF, ins, [this, handler](CommandContext& c) { return (this->*handler)(c); }); };
    // With evenInsOnly set, creating a fingerprint moves from 31 to 18 and deleting an object from
    // 33 to 06. Creating a PIN (30) needs no second number, being even already.
    const bool even = options_.evenInsOnly;
    add(kClaProprietary, kInsInitialize, &Jc2Applet::InitializeCard);
    a.AddCommand(kClaProprietary, 0xFF, kInsCreatePin,
                 [this](CommandContext& c) { return CreateAuthObject(c, kPinKind); });
    a.AddCommand(kClaProprietary, 0xFF, even ? kInsCreateFingerprintEven : kInsCreateFingerprint,
                 [this](CommandContext& c) { return CreateAuthObject(c, kFingerprintKind); });
    // Authentication keys can be created only where no application DF is configured; otherwise
    // this instruction gets no handler here.
    if (options_.applicationDf == 0)
        a.AddCommand(kClaProprietary, 0xFF, kInsCreateAuthKey,
                     [this](CommandContext& c) { return CreateAuthObject(c, kAuthKeyKind); });
    add(kClaProprietary, even ? kInsDeleteAuthObjectEven : kInsDeleteAuthObject,
        &Jc2Applet::DeleteAuthObject);
    add(kClaProprietary, kInsSecureMessaging, &Jc2Applet::SwitchSecureMessaging);
}

// Bytes 4 and 5 of the memory status both carry the number of objects, so each command that adds
// or removes one calls this afterwards. A status shorter than six bytes, such as the empty one of
// an uninitialised applet, is left alone.
void Jc2Applet::CountAuthObjects()
{
    if (memoryStatus_.size() >= 6)
        memoryStatus_[4] = memoryStatus_[5] = static_cast<std::uint8_t>(pins_.size());
}

// Gives the lowest unused reference from the SO PIN's up to 15, so a deleted object's number is
// handed out again. With soPin 0 and references 0, 1 and 3 taken the answer is 2; with none free
// it is -1.
int Jc2Applet::FreePinReference() const
{
    for (int ref = options_.soPin; ref <= kLastPinReference; ++ref)
        if (pins_.count(static_cast<std::uint8_t>(ref)) == 0)
            return ref;
    return -1;
}

// The data is a length byte, the try count, the PIN and three more bytes, the middle one giving
// the RSA key slots. For an 8-byte PIN that makes 13 bytes: the PIN at 2 to 9 and the slots at 11.
std::optional<Response> Jc2Applet::InitializeCard(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (RefusedPlain())
        return Response(Sw::kSecurityNotSatisfied);
    if (Find(options_.soPin) != nullptr)
        return Response(Sw::kConditionsNotSatisfied);
    const std::size_t pinLength = c.data.empty() ? 0 : (c.data[0] & 0x0F);
    // The zero length stands first so that empty data is refused before c.data[1] is read. A try
    // count of zero is refused because Verify would find the PIN blocked from the start.
    if (pinLength == 0 || c.data.size() != 2 + pinLength + 3 || c.data[1] == 0)
        return Response(Sw::kWrongData);
    Pin so;
    so.lengths = c.data[0];
    so.value.assign(c.data.begin() + 2, c.data.begin() + 2 + static_cast<std::ptrdiff_t>(pinLength));
    // Zero padding fills the value to its block length, because Verify compares the whole block it
    // receives with the stored bytes.
    so.value.resize(BlockLength(options_.soPin, so), 0x00);
    so.maxTries = so.triesLeft = c.data[1];
    so.admin = Jc2Acl::Only(options_.soPin);
    // Parameter 0 says whether policies are in force. While it is 00, SetPolicy refuses every
    // write to this PIN.
    so.policy[0] = {static_cast<std::uint8_t>(options_.policyVersion != 0 ? 1 : 0)};
    so.policy[1] = {options_.policyVersion};
    pins_[options_.soPin] = so;
    const std::uint8_t rsaSlots = c.data[2 + pinLength + 1];
    // A status that exists keeps its free-memory figure and only has its slots replaced. A new one
    // starts with 0x4000, that is 16384 bytes, in the first two bytes, which TakeMemory counts
    // down.
    if (memoryStatus_.size() < 6)
        memoryStatus_ = {0x40, 0x00, rsaSlots, 0x00, 0x00, 0x00};
    memoryStatus_[2] = rsaSlots;
    CountAuthObjects();
    personalised_ = true;
    return Response(Sw::kOk);
}

// Makes an object that has its administrators, tries and policies but no value, and answers with
// the reference it chose. The tag of the administrators' list depends on the kind: 03 for a PIN,
// 09 for a fingerprint, 0A for an authentication key.
std::optional<Response> Jc2Applet::CreateAuthObject(CommandContext& ctx, std::uint8_t kind)
{
    const Command& c = ctx.apdu;
    if (!Allows(c.channel, Jc2Acl::Only(options_.soPin)))
        return Response(Sw::kSecurityNotSatisfied);
    const std::uint8_t tag = kind == kPinKind ? 0x03 : kind == kFingerprintKind ? 0x09 : 0x0A;
    std::map<std::uint8_t, Bytes> fields;
    if (!ParseJc2Tlvs(c.data, fields) || fields.count(tag) == 0 || (c.p1 & 0x7F) == 0)
        return Response(Sw::kWrongData);
    // For a PIN, P2 is the length byte stored below. For the other kinds it must be 01, except
    // that 02 turns a fingerprint into the hybrid kind.
    if (kind != kPinKind && c.p2 != 0x01 && !(kind == kFingerprintKind && c.p2 == 0x02))
        return Response(kIncorrectP1P2);
    const int ref = FreePinReference();
    if (ref < 0)
        return Response(Sw::kNotEnoughMemory);
    Pin pin;
    pin.kind = kind == kFingerprintKind && c.p2 == 0x02 ? kHybridFingerprintKind : kind;
    // P1 carries two things: the top bit goes to the flags and the lower seven are the tries. 85
    // gives flags 80 and five tries.
    pin.flags = static_cast<std::uint8_t>(c.p1 & 0x80);
    pin.lengths = kind == kPinKind ? c.p2 : 0;
    pin.maxTries = pin.triesLeft = c.p1 & 0x7F;
    pin.admin = fields[tag];
    pin.state = 0x00; // no value yet: its administrators set one (00 24 01)
    pin.policy[0] = {static_cast<std::uint8_t>(options_.policyVersion != 0 ? 1 : 0)};
    pin.policy[1] = {options_.policyVersion};
    pins_[static_cast<std::uint8_t>(ref)] = pin;
    CountAuthObjects();
    return Response(Bytes{static_cast<std::uint8_t>(ref)}, Sw::kOk);
}

std::optional<Response> Jc2Applet::DeleteAuthObject(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    const Pin* pin = Find(c.p2);
    if (c.p1 != 0x00)
        return Response(kIncorrectP1P2);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    // Either the object's own administrators or the security officer may delete it. The check
    // reads pin->admin, so it has to come before the erase.
    if (!Allows(c.channel, pin->admin) && !Allows(c.channel, Jc2Acl::Only(options_.soPin)))
        return Response(Sw::kSecurityNotSatisfied);
    // The reference may go to a new object later, so it must not stay verified on any channel, or
    // that object would count as verified from its creation.
    for (std::uint8_t n = 0; n < Card::kChannels; ++n)
        SetVerified(n, c.p2, false);
    pins_.erase(c.p2);
    CountAuthObjects();
    // Without its SO PIN the applet is as delivered again: INITIALIZE CARD makes a new one.
    if (c.p2 == options_.soPin)
        memoryStatus_.clear();
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::SwitchSecureMessaging(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 > 0x01 || c.p2 != 0x00)
        return Response(kIncorrectP1P2);
    if (!Allows(c.channel, Jc2Acl::Only(options_.soPin)))
        return Response(Sw::kSecurityNotSatisfied);
    // P1 00 turns the demand for secure messaging off and 01 turns it back on. RefusedPlain reads
    // this flag, so it matters only where the options make secure messaging mandatory.
    smOff_ = c.p1 == 0x00;
    return Response(Sw::kOk);
}

// Writes one statement a line, keyword first, in the field order LoadStatement expects. A PIN's
// line comes before its policy and written lines, because loading those looks the PIN up and fails
// without it. The unsigned casts keep std::uint8_t values from being written as characters.
void Jc2Applet::SaveState(std::ostream& out, const std::function<std::string(const File&)>& pathOf) const
{
    for (const auto& [ref, pin] : pins_)
    {
        out << "pin " << unsigned(ref) << ' ' << unsigned(pin.kind) << ' ' << unsigned(pin.flags) << ' '
            << unsigned(pin.lengths) << ' ' << pin.maxTries << ' ' << pin.triesLeft << ' '
            << unsigned(pin.state) << ' ' << StateHex(pin.value) << ' ' << StateHex(pin.admin) << '\n';
        for (const auto& [parameter, value] : pin.policy)
            out << "policy " << unsigned(ref) << ' ' << unsigned(parameter) << ' ' << StateHex(value) << '\n';
        for (const auto& [parameter, value] : pin.written)
            out << "written " << unsigned(ref) << ' ' << unsigned(parameter) << ' ' << StateHex(value)
                << '\n';
    }
    for (const auto& [ref, key] : privateKeys_)
        out << "key " << unsigned(ref) << ' ' << StateHex(key) << '\n';
    // By path, so that equal contents give equal text.
    std::vector<std::string> lines;
    // Both tables are keyed by the address of a File, which says nothing from one run to the next,
    // so the lines are collected and sorted as text. All dflist lines therefore come before the
    // rights lines.
    for (const auto& [file, rights] : rights_)
        lines.push_back("rights " + pathOf(*file) + ' ' + StateHex(rights.read) + ' ' +
                        StateHex(rights.update));
    for (const auto& [file, list] : dfLists_)
        lines.push_back("dflist " + pathOf(*file) + ' ' + StateHex(list));
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        out << line << '\n';
    crypto_->SaveState(out);
    out << "memory " << StateHex(memoryStatus_) << '\n';
    out << "sm " << (smOff_ ? "off" : "on") << '\n';
    out << "personalised " << (personalised_ ? 1 : 0) << '\n';
}

// The rights and DF lists refer to files by address, so they must not outlive the file tree they
// describe. The verified sets are emptied one by one, which keeps a set for each channel number.
void Jc2Applet::ClearState()
{
    pins_.clear();
    privateKeys_.clear();
    crypto_->ClearKeys();
    rights_.clear();
    dfLists_.clear();
    memoryStatus_.clear();
    smOff_ = false;
    for (auto& v : verified_)
        v.clear();
}

// The caller has already taken the keyword from the stream. The result is false for an unknown
// keyword, a field that can't be read, or a PIN or file that doesn't exist.
bool Jc2Applet::LoadStatement(const std::string& keyword, std::istream& in,
                              const std::function<File*(const std::string&)>& fileAt)
{
    if (keyword == "pin")
    {
        std::uint8_t ref = 0;
        Pin pin;
        if (!ReadNumber(in, ref) || !ReadNumber(in, pin.kind) || !ReadNumber(in, pin.flags) ||
            !ReadNumber(in, pin.lengths) || !(in >> pin.maxTries >> pin.triesLeft) ||
            !ReadNumber(in, pin.state) || !ReadStateHex(in, pin.value) || !ReadStateHex(in, pin.admin))
            return false;
        // Stored only once the whole line has been read, so a bad line leaves the table as it was.
        // A second line for the same reference replaces the PIN along with its policies.
        pins_[ref] = pin;
        return true;
    }
    if (keyword == "policy" || keyword == "written")
    {
        std::uint8_t ref = 0;
        std::uint8_t parameter = 0;
        Bytes value;
        Pin* pin = nullptr;
        if (!ReadNumber(in, ref) || !ReadNumber(in, parameter) || !ReadStateHex(in, value) ||
            !(pin = Find(ref)))
            return false;
        (keyword == "policy" ? pin->policy : pin->written)[parameter] = value;
        return true;
    }
    if (keyword == "personalised")
    {
        int value = 0;
        if (!(in >> value))
            return false;
        personalised_ = value != 0;
        return true;
    }
    if (keyword == "key")
    {
        std::uint8_t ref = 0;
        Bytes key;
        if (!ReadNumber(in, ref) || !ReadStateHex(in, key))
            return false;
        privateKeys_[ref] = key;
        return true;
    }
    if (keyword == "rights")
    {
        std::string path;
        Rights rights;
        File* file = nullptr;
        if (!(in >> path) || !ReadStateHex(in, rights.read) || !ReadStateHex(in, rights.update) ||
            !(file = fileAt(path)))
            return false;
        // SetRights also opens the file's own access rules, so a loaded file is guarded by its
        // lists just as a newly created one is.
        SetRights(*file, rights.read, rights.update);
        return true;
    }
    if (keyword == "dflist")
    {
        std::string path;
        Bytes list;
        File* file = nullptr;
        if (!(in >> path) || !ReadStateHex(in, list) || !(file = fileAt(path)))
            return false;
        dfLists_[file] = list;
        return true;
    }
    if (keyword == "jkey" || keyword == "jwrap")
        return crypto_->LoadStatement(keyword, in);
    if (keyword == "memory")
        return ReadStateHex(in, memoryStatus_);
    if (keyword == "sm")
    {
        std::string word;
        if (!(in >> word) || (word != "on" && word != "off"))
            return false;
        smOff_ = word == "off";
        return true;
    }
    return false;
}

} // namespace CardEmu
