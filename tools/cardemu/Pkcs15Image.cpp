/*
 * Turns a description of keys, certificates, data objects and PINs into a PKCS#15 application on
 * an emulated card. The entry functions encode single directory records; the Pkcs15Card
 * constructor places each value first, because a record holds the value's file, offset and length,
 * then collects the records and writes the directories. Values lie either back to back in shared
 * files, with the rest listed as free space, or each in an EF of its own under an object DF. If
 * the description has a host, the host makes the application DF and takes over PINs and access
 * rules.
 */
#include "cardemu/Pkcs15Image.h"

#include "cardemu/CardImage.h"
#include "cardemu/DerBytes.h"

#include <stdexcept>

namespace CardEmu::Pkcs15
{
using namespace Der;

namespace
{
Bytes Fid(std::uint16_t fid)
{
    return {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid & 0xFF)};
}

Bytes Flags(std::uint8_t flags)
{
    return BitString(6, {flags}); // two named bits at the top of one byte
}

// The top bit of the first byte is bit 0 of the usage flags: 0x2000 sets bit 2, sign. Ten bits are
// named, so the low six of `usage` have to be zero in DER.
Bytes KeyUsage(std::uint16_t usage)
{
    return BitString(6, {static_cast<std::uint8_t>(usage >> 8), static_cast<std::uint8_t>(usage & 0xFF)});
}

// Five named bits. B8 says sensitive, always sensitive, never extractable and local; 08 says local
// alone.
Bytes AccessFlags(std::uint8_t flags)
{
    return BitString(3, {flags});
}

// An id of 0 means no guarding PIN, and the optional field is left out altogether.
Bytes AuthId(std::uint8_t id)
{
    return id == 0 ? Bytes{} : OctetString({id});
}

Bytes Common(const std::string& label, std::uint8_t flags, std::uint8_t authId)
{
    return Sequence({Utf8String(label), Flags(flags), AuthId(authId)});
}

// Empty content drops the whole element rather than writing an empty tag, so callers can pass an
// absent optional field straight in.
Bytes Explicit(std::uint8_t n, const Bytes& content)
{
    return content.empty() ? Bytes{} : Tlv(static_cast<std::uint8_t>(0xA0 | n), content);
}

// PinFlags: case-sensitive, local, disable-allowed and exchangeRefData always, needs-padding for padded
// PINs, as the library's own formatting writes them; 12 bits, so four unused.
Bytes PinFlags(const Pin& pin)
{
    // An initialized, padded SO PIN gives C0 | 08 | 04 | 01 = CD, followed by 90.
    std::uint8_t first = 0x80 | 0x40;
    if (pin.initialized)
        first |= 0x08;
    if (pin.storedLength != 0)
        first |= 0x04;
    if (pin.so)
        first |= 0x01;
    return BitString(4, {first, 0x80 | 0x10});
}

// 3FFF (the current DF, the application) DF EF for a value in a DF of its own.
Bytes ValuePath(const Placement& value)
{
    // Without a DF the file is named by its identifier alone. EF 0101 in DF 4302 becomes 3F FF 43
    // 02 01 01.
    const Bytes fids = value.df == 0 ? Fid(value.fid) : Fid(0x3FFF) + Fid(value.df) + Fid(value.fid);
    return Path(fids, value);
}

Bytes CredentialsPath()
{
    return Path(Fid(kMfFid) + Fid(kAppDf));
}

// The token library's block number of each file doubles as its short EF identifier, as the
// default command set uses it (only 1 to 30 can be one).
std::uint8_t ShortEfOf(std::uint16_t fid)
{
    static const std::map<std::uint16_t, std::uint8_t> blocks = {{kOdf, 1},
                                                                 {kTokenInfo, 2},
                                                                 {kUnusedSpace, 3},
                                                                 {kPublicObjects, 4},
                                                                 {kPrivateObjects, 5},
                                                                 {kMultiFactorInfo, 10},
                                                                 {kAuthObjectPolicy, 11},
                                                                 {kPrKdf, 16},
                                                                 {kPuKdf, 17},
                                                                 {kSkdf, 19},
                                                                 {kCdf, 20},
                                                                 {kDodf, 23},
                                                                 {kAodf, 24},
                                                                 {kKeyFile, 25},
                                                                 {kCertificateSpace, 28}};
    const auto block = blocks.find(fid);
    return block == blocks.end() ? 0 : block->second;
}

// Hands out the next stretch of a file and moves `used` past it. With 100 of 150 bytes used, 50
// more fit and start at 100; 51 throw and leave `used` as it was.
std::size_t Take(std::size_t& used, std::size_t length, std::size_t size, const char* what)
{
    if (used + length > size)
        throw std::invalid_argument(std::string("Pkcs15 image: ") + what + " does not fit");
    const std::size_t at = used;
    used += length;
    return at;
}
} // namespace

Bytes Aid()
{
    return {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5'};
}

// Only ever lengthens: "1234" with stored length 8 and pad 00 becomes 31 32 33 34 00 00 00 00,
// while a value already that long, or a stored length of 0, stays as it is.
Bytes Pin::Padded() const
{
    Bytes out(value.begin(), value.end());
    if (out.size() < storedLength)
        out.resize(storedLength, padChar);
    return out;
}

// Without a range the path names a whole file. With one, offset and length follow as index and [0]
// length; fid and df of the range are not encoded, so `fids` has to name the file.
Bytes Path(const Bytes& fids, std::optional<Placement> range)
{
    if (!range)
        return Sequence({OctetString(fids)});
    return Sequence({OctetString(fids), Integer(static_cast<std::int64_t>(range->offset)),
                     Retag(Integer(static_cast<std::int64_t>(range->length)), 0x80)});
}

// Each record is a context tag for the object kind around the path of its directory, A0 for
// private keys up to A8 for authentication objects. The zero byte at the end marks the end of the
// records.
Bytes Odf()
{
    const std::pair<std::uint8_t, std::uint16_t> records[] = {{0xA0, kPrKdf}, {0xA1, kPuKdf}, {0xA3, kSkdf},
                                                              {0xA4, kCdf},   {0xA7, kDodf},  {0xA8, kAodf}};
    Bytes out;
    for (const auto& [tag, fid] : records)
        out = out + Tlv(tag, Path(Fid(fid)));
    out.push_back(0x00);
    return out;
}

// The fields stand in the order PKCS#15 sets: version 0, serial, manufacturer, label under [0],
// flags. 50 sets bits 1 and 3, login required and EID compliant.
Bytes TokenInfo(const Bytes& serial, const std::string& manufacturer, const std::string& label)
{
    return Sequence({Integer(0), OctetString(serial), Utf8String(manufacturer),
                     Retag(Utf8String(label), 0x80), BitString(4, {0x50})});
}

Bytes PinEntry(const Pin& pin)
{
    // The password type 1 is ascii-numeric. The optional maximum length is left out, which works
    // because the reference that follows has a tag of its own.
    Bytes attributes =
        Cat({PinFlags(pin), Tlv(0x0A, {0x01}), Integer(pin.minLength), Integer(pin.storedLength)});
    attributes = attributes + Retag(Integer(pin.reference), 0x80) + OctetString({pin.padChar});
    if (!pin.lastChange.empty())
        attributes = attributes + Tlv(0x18, Bytes(pin.lastChange.begin(), pin.lastChange.end()));
    attributes = attributes + CredentialsPath();
    // The PIN's reference serves as its authentication id too, so the authId of an object is the
    // reference of the PIN that guards it.
    return Sequence({Common(pin.label, kPrivate | kModifiable, pin.authId),
                     Sequence({OctetString({pin.reference})}), Explicit(1, Tlv(0x30, attributes))});
}

// The value path is empty: no file holds the private key, and the card finds it by its key
// reference.
Bytes PrivateKeyEntry(const KeyPair& key)
{
    return Sequence({Common(key.label, kPrivate | kModifiable, key.authId),
                     Sequence({OctetString(key.id), KeyUsage(key.privateUsage), AccessFlags(0xB8),
                               Integer(key.keyReference)}),
                     Explicit(0, key.subject.empty() ? Bytes{} : Sequence({key.subject})),
                     Explicit(1, Sequence({Path({}), Integer(key.key.bits)}))});
}

Bytes PublicKeyEntry(const KeyPair& key, const Placement& value)
{
    return Sequence({Common(key.label, kModifiable, 0),
                     Sequence({OctetString(key.id), KeyUsage(key.publicUsage), AccessFlags(0x08),
                               Integer(key.keyReference)}),
                     Explicit(0, key.subject.empty() ? Bytes{} : Sequence({key.subject})),
                     Explicit(1, Sequence({ValuePath(value), Integer(key.key.bits)}))});
}

Bytes CertificateEntry(const Certificate& certificate, const Placement& value)
{
    const Bytes authority = certificate.authority ? Tlv(0x01, {0xFF}) : Bytes{};
    const std::uint8_t authId = (certificate.flags & kPrivate) != 0 ? 0x82 : 0;
    // An attribute certificate is not parsed, so issuer and serial number appear only if the
    // description gives them.
    if (certificate.attribute)
    {
        const Bytes issuer = certificate.issuer.value_or(Bytes{});
        const Bytes serial = certificate.serialNumber.value_or(Bytes{});
        const Bytes types = certificate.attrTypes.empty() ? Bytes{} : Tlv(0xA0, certificate.attrTypes);
        return Tlv(0xA0, Cat({Common(certificate.label, certificate.flags, authId),
                              Sequence({OctetString(certificate.id), authority}),
                              Explicit(1, Sequence({ValuePath(value), issuer, serial, types}))}));
    }
    const auto fields = ReadCertificate(certificate.der);
    if (!fields)
        throw std::invalid_argument("Pkcs15 image: certificate '" + certificate.label + "' is not X.509");
    // The description may override issuer and serial number in the directory alone; the
    // certificate itself stays unchanged.
    const Bytes issuer = certificate.issuer.value_or(fields->issuer);
    const Bytes serial = certificate.serialNumber.value_or(fields->serialNumber);
    return Sequence(
        {Common(certificate.label, certificate.flags, authId),
         Sequence({OctetString(certificate.id), authority}),
         Explicit(1, Sequence({ValuePath(value), fields->subject, Explicit(0, issuer), serial}))});
}

Bytes DataObjectEntry(const DataObject& object, const Placement& value)
{
    const std::uint8_t authId = (object.flags & kPrivate) != 0 ? 0x82 : 0;
    return Sequence({Common(object.label, object.flags, authId),
                     Sequence({Utf8String(object.application), object.oid}), Explicit(1, ValuePath(value))});
}

Bytes UnusedSpace(const std::vector<Placement>& free, std::uint8_t authId)
{
    Bytes out;
    for (const Placement& p : free)
        out = out + Sequence({Path(Fid(p.fid), p), AuthId(authId)});
    out.push_back(0x00);
    return out;
}

// The base is built before description_ takes over the parameter, so MakeAtr still sees the
// historical bytes. From there on the contents are to be read from description_.
Pkcs15Card::Pkcs15Card(Description description)
    : CountingCard(MakeAtr(description.historical, !description.t0)), description_(std::move(description)),
      pins_(*this), crypto_(*this)
{
    const Description& d = description_;
    T0().enabled = d.t0;
    app_ = d.host ? &d.host->MakeApplication(*this) : &Fs().AddDf(Fs().Mf(), kAppDf, Aid());

    // With no SO PIN described, the user PIN guards the administrative files; with neither, their
    // rule is Always.
    std::uint8_t soPin = d.userPin;
    Bytes soValue;
    // A pass of its own, because the user PIN may come first in the list, as in Demo, and its PUK
    // below is the SO PIN's padded value.
    for (const Pin& pin : d.pins)
    {
        if (pin.so)
        {
            soPin = pin.reference;
            soValue = pin.Padded();
        }
    }
    for (const Pin& pin : d.pins)
    {
        if (d.host)
        {
            d.host->AddPin(pin);
            continue;
        }
        pins_.AddPin(pin.reference, pin.Padded(), pin.tries, pin.so ? Bytes{} : soValue);
        crypto_.ForgetPinOnApplicationSelect(pin.reference);
    }
    for (const KeyPair& key : d.keys)
    {
        crypto_.SetKey(key.keyReference, key.key.privateKey);
        if (key.authId != 0)
            crypto_.RequirePin(key.keyReference, key.authId);
    }

    const AccessRule user = d.userPin != 0 ? AccessRule::Pin(d.userPin) : AccessRule::Always();
    const AccessRule so = soPin != 0 ? AccessRule::Pin(soPin) : AccessRule::Always();
    const AccessRule always = AccessRule::Always();

    if (d.objectDf != 0)
        objectDf_ = &Fs().AddDf(*app_, d.objectDf);

    // Object values, each file filled from its start; the rest is free space. With an object DF
    // every value gets an EF of its own there instead.
    Bytes publicObjects, privateObjects, certificates, dataObjects;
    std::size_t usedPublic = 0, usedPrivate = 0, usedCertificates = 0, usedData = 0;
    Bytes prkdf, puKdf, secondPrKdf, cdf, secondCdf, dodf, aodf, skdf;
    for (const KeyPair& key : d.keys)
    {
        (key.inSecondDirectory ? secondPrKdf : prkdf) =
            (key.inSecondDirectory ? secondPrKdf : prkdf) + PrivateKeyEntry(key);
        // A key without a public entry keeps this empty placement and is recorded all the same, so
        // publicKeys_ stays in step with d.keys.
        Placement value{kPublicObjects, 0, 0};
        if (key.publicEntry)
        {
            if (objectDf_ != nullptr)
            {
                value = AddObjectEf(key.key.publicKey, false);
            }
            else
            {
                value.length = key.key.publicKey.size();
                // Taking the offset and appending the value go together: two keys of 270 bytes get
                // offsets 0 and 270, matching their places in the file.
                value.offset = Take(usedPublic, value.length, d.publicSpace, "public key");
                publicObjects = publicObjects + key.key.publicKey;
            }
            puKdf = puKdf + PublicKeyEntry(key, value);
        }
        publicKeys_.push_back(value);
    }
    for (const Certificate& certificate : d.certificates)
    {
        Placement value{kCertificateSpace, 0, certificate.der.size()};
        if (objectDf_ != nullptr)
        {
            // With valueReadable the entry still says private, yet the EF can be read without the
            // PIN.
            value = AddObjectEf(certificate.der,
                                (certificate.flags & kPrivate) != 0 && !certificate.valueReadable);
        }
        else if ((certificate.flags & kPrivate) != 0)
        {
            // Private certificates share the file of private objects, which is read under the user
            // PIN's rule.
            value.fid = kPrivateObjects;
            value.offset = Take(usedPrivate, value.length, d.privateSpace, "private certificate");
            privateObjects = privateObjects + certificate.der;
        }
        else
        {
            value.offset = Take(usedCertificates, value.length, d.certificateSpace, "certificate");
            certificates = certificates + certificate.der;
        }
        (certificate.inSecondDirectory ? secondCdf : cdf) =
            (certificate.inSecondDirectory ? secondCdf : cdf) + CertificateEntry(certificate, value);
        certificates_.push_back(value);
    }
    for (const DataObject& object : d.dataObjects)
    {
        Placement value{kDataObjectSpace, 0, object.value.size()};
        if (objectDf_ != nullptr)
        {
            value = AddObjectEf(object.value, (object.flags & kPrivate) != 0);
        }
        else
        {
            value.offset = Take(usedData, value.length, d.dataObjectSpace, "data object");
            dataObjects = dataObjects + object.value;
        }
        dodf = dodf + DataObjectEntry(object, value);
        dataObjects_.push_back(value);
    }
    for (const Pin& pin : d.pins)
        aodf = aodf + PinEntry(pin);
    for (const Bytes& entry : d.authenticationEntries)
        aodf = aodf + entry;
    for (const Bytes& entry : d.secretKeyEntries)
        skdf = skdf + entry;

    AddEf(kOdf, d.odf ? *d.odf : Odf(), 0, always, so);
    AddEf(kTokenInfo, TokenInfo(d.serial, d.manufacturer, d.label), 0, always, so);
    if (objectDf_ == nullptr)
    {
        // Values fill each file from the start, so its free part is a single tail: 270 of 2048
        // bytes used leaves offset 270, length 1778.
        const std::vector<Placement> free = {
            {kPublicObjects, usedPublic, d.publicSpace - usedPublic},
            {kPrivateObjects, usedPrivate, d.privateSpace - usedPrivate},
            {kCertificateSpace, usedCertificates, d.certificateSpace - usedCertificates},
            {kDataObjectSpace, usedData, d.dataObjectSpace - usedData},
        };
        std::vector<Placement> records;
        for (std::uint16_t fid : d.unusedSpaceFiles)
        {
            for (Placement p : free)
            {
                if (p.fid != fid)
                    continue;
                if (p.length == 0)
                    p.offset = 0; // a full file stays known with one empty record
                records.push_back(p);
            }
        }
        AddEf(kUnusedSpace, UnusedSpace(records, d.userPin), d.directorySize, always, user);
    }
    const std::pair<std::uint16_t, Bytes*> directories[] = {
        {kPrKdf, &prkdf}, {kPuKdf, &puKdf}, {kSkdf, &skdf}, {kCdf, &cdf}, {kDodf, &dodf}, {kAodf, &aodf}};
    // Directories without entries are written too, as a lone zero byte plus any padding, so each
    // path in the default ODF leads to a file.
    for (const auto& [fid, entries] : directories)
        AddEf(fid, *entries + Bytes{0x00}, d.directorySize, always, user);
    // The second directories exist only when something was put into them, and Never as the update
    // rule keeps them fixed.
    if (!secondPrKdf.empty())
        AddEf(kSecondPrKdf, secondPrKdf + Bytes{0x00}, 0, always, AccessRule::Never());
    if (!secondCdf.empty())
        AddEf(kSecondCdf, secondCdf + Bytes{0x00}, 0, always, AccessRule::Never());
    if (objectDf_ == nullptr)
    {
        AddEf(kPublicObjects, publicObjects, d.publicSpace, always, user);
        AddEf(kPrivateObjects, privateObjects, d.privateSpace, user, user);
        AddEf(kCertificateSpace, certificates, d.certificateSpace, always, user);
        AddEf(kDataObjectSpace, dataObjects, d.dataObjectSpace, always, user);
        AddEf(kKeyFile, {d.rsaKeyCount}, 64, always, so);
    }
    if (d.pinTimeout)
        AddEf(kAuthObjectPolicy, Integer(*d.pinTimeout), 8, always, user);
    if (!d.multiFactorInfo.empty())
        AddEf(kMultiFactorInfo, d.multiFactorInfo, 64, always, so);
}

Placement Pkcs15Card::AddObjectEf(const Bytes& value, bool isPrivate)
{
    // Numbers follow the count of EFs already there: 0101 first, 0103 third. This stays unique as
    // long as no child of the DF is removed.
    const std::uint16_t fid = static_cast<std::uint16_t>(0x0101 + objectDf_->children().size());
    File& ef = Fs().AddEf(*objectDf_, fid, value);
    const AccessRule user =
        description_.userPin != 0 ? AccessRule::Pin(description_.userPin) : AccessRule::Always();
    Protect(ef, isPrivate ? user : AccessRule::Always(), user);
    return Placement{fid, 0, value.size(), description_.objectDf};
}

void Pkcs15Card::AddEf(std::uint16_t fid, Bytes contents, std::size_t size, AccessRule read,
                       AccessRule update)
{
    // Kept before the padding, so written_ holds the true contents. Contents longer than `size`
    // are not cut.
    written_[fid] = contents;
    if (contents.size() < size)
        contents.resize(size, 0x00);
    Protect(Fs().AddEf(*app_, fid, contents, ShortEfOf(fid)), read, update);
}

// With a host the rules go to its Guard only, and read and update of the EF are not set here.
void Pkcs15Card::Protect(File& ef, const AccessRule& read, const AccessRule& update)
{
    if (description_.host)
    {
        description_.host->Guard(ef, read, update);
        return;
    }
    ef.read = read;
    ef.update = update;
}

File& Pkcs15Card::Ef(std::uint16_t fid)
{
    File* f = app_->Child(fid);
    if (f == nullptr || !f->IsEf())
        throw std::out_of_range("Pkcs15 image: no EF " + ToHex(Fid(fid), '\0'));
    return *f;
}

std::shared_ptr<Pkcs15Card> MakeCard(Description description)
{
    return std::make_shared<Pkcs15Card>(std::move(description));
}

Description Demo(unsigned modulusBits)
{
    Description d;
    Pin so;
    so.label = "SO Pin";
    so.reference = 0x81;
    so.value = "87654321";
    so.so = true;
    so.minLength = 6;
    Pin user;
    user.label = "User Pin";
    user.reference = 0x82;
    user.value = "1234";
    user.authId = 0x81;
    d.pins = {user, so};

    KeyPair key;
    key.label = "Dunvale Test Key";
    key.id = {0x45};
    key.keyReference = 0x01;
    key.key = TestKeys::MakeRsaKey(modulusBits);
    Certificate certificate;
    certificate.label = "Dunvale Test Certificate";
    certificate.id = key.id;
    // The serial follows the key, made anew at every start: a certificate cache that knows
    // issuer and serial must never hand an earlier run's certificate to this key.
    std::uint64_t serial = 0;
    // Seven bytes at most, so the serial stays below 2 to the 56th and positive; the | 1 below
    // keeps it from being zero.
    for (std::size_t i = 1; i < 8 && i < key.key.modulus.size(); ++i)
        serial = (serial << 8) | key.key.modulus[i];
    certificate.der = TestKeys::MakeCertificate(key.key, "Dunvale Test User", serial | 1);
    // Has to come before `key` is copied into d.keys, or the entries would lack the subject.
    key.subject = ReadCertificate(certificate.der)->subject;
    d.keys = {key};
    d.certificates = {certificate};

    DataObject object;
    object.label = "Greeting";
    object.application = "Dunvale Emulator";
    object.oid = Tlv(0x06, {0x2A, 0x03, 0x04, 0x05}); // 1.2.3.4.5
    const std::string text = "Hello from the PKCS#15 image";
    object.value = Bytes(text.begin(), text.end());
    d.dataObjects = {object};
    return d;
}

} // namespace CardEmu::Pkcs15
