// PKCS#15 card images: the application DF selected by A0 00 00 00 63 "PKCS-15" with the file set
// the token library expects at fixed file identifiers (ODF, TokenInfo, UnusedSpace, the six
// directory files, the object files, the key-count file and the library's own AE0A/AE0B), built
// from a description so that each test says only what it cares about.
#pragma once

#include "cardemu/CountingCard.h"
#include "cardemu/IsoCrypto.h"
#include "cardemu/PinCommands.h"
#include "cardemu/TestKeys.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CardEmu::Pkcs15
{

// A0 00 00 00 63 50 4B 43 53 2D 31 35.
Bytes Aid();

constexpr std::uint16_t kAppDf = 0x5015;
constexpr std::uint16_t kOdf = 0x5031;
constexpr std::uint16_t kTokenInfo = 0x5032;
constexpr std::uint16_t kUnusedSpace = 0x5033;
constexpr std::uint16_t kPrKdf = 0x4400;
constexpr std::uint16_t kPuKdf = 0x4401;
constexpr std::uint16_t kSkdf = 0x4403;
constexpr std::uint16_t kCdf = 0x4404;
constexpr std::uint16_t kDodf = 0x4407;
constexpr std::uint16_t kAodf = 0x4408;
constexpr std::uint16_t kSecondPrKdf = 0x8400;
constexpr std::uint16_t kSecondCdf = 0x8404;
constexpr std::uint16_t kPublicObjects = 0x4300;
constexpr std::uint16_t kPrivateObjects = 0x4301;
constexpr std::uint16_t kKeyFile = 0x4601;
constexpr std::uint16_t kCertificateSpace = 0x4604;
constexpr std::uint16_t kDataObjectSpace = 0x4607;
constexpr std::uint16_t kMultiFactorInfo = 0xAE0A;
constexpr std::uint16_t kAuthObjectPolicy = 0xAE0B;

// CommonObjectFlags bits.
constexpr std::uint8_t kPrivate = 0x80;
constexpr std::uint8_t kModifiable = 0x40;

// Key usage bits as KeyUsageFlags writes them.
constexpr std::uint16_t kUsageEncrypt = 0x8000;
constexpr std::uint16_t kUsageDecrypt = 0x4000;
constexpr std::uint16_t kUsageSign = 0x2000;
constexpr std::uint16_t kUsageSignRecover = 0x1000;
constexpr std::uint16_t kUsageWrap = 0x0800;
constexpr std::uint16_t kUsageUnwrap = 0x0400;
constexpr std::uint16_t kUsageVerify = 0x0200;
constexpr std::uint16_t kUsageVerifyRecover = 0x0100;
constexpr std::uint16_t kUsageNonRepudiation = 0x0040;

struct Pin
{
    std::string label;
    std::uint8_t reference = 0; // key reference, and the PIN's own authId
    std::string value;          // as the holder types it; on the card padded to storedLength
    int tries = 3;
    bool so = false;
    std::uint8_t authId = 0; // the object's authId (who may change it); 0 for none
    std::uint8_t minLength = 4;
    std::uint8_t storedLength = 8;
    std::uint8_t padChar = 0xFF;
    std::string lastChange; // GeneralizedTime text; empty for none
    bool initialized = true;

    Bytes Padded() const;
};

struct KeyPair
{
    std::string label;
    Bytes id; // content of iD
    std::uint8_t keyReference = 1;
    TestKeys::RsaKey key;
    Bytes subject; // Name (whole DER) for the key entries; empty for none
    std::uint16_t privateUsage = kUsageDecrypt | kUsageSign | kUsageSignRecover | kUsageUnwrap;
    std::uint16_t publicUsage = kUsageEncrypt | kUsageVerify | kUsageVerifyRecover | kUsageWrap;
    std::uint8_t authId = 0x82;     // the PIN that guards the private key
    bool publicEntry = true;        // a PuKDF entry too, with the RSAPublicKey in 4300
    bool inSecondDirectory = false; // the PrKDF entry goes to 8400
};

struct Certificate
{
    std::string label;
    Bytes id;
    Bytes der;
    bool authority = false;
    // kPrivate puts the value into 4301, readable after the user PIN, and the entry under the user PIN.
    std::uint8_t flags = kModifiable;
    // With an object DF: the value's EF reads without a PIN even when the entry is flagged private,
    // as the customer cards keep their certificates.
    bool valueReadable = false;
    bool inSecondDirectory = false; // the CDF entry goes to 8404
    // An attribute certificate: a [0] entry; its issuer and serial number come from the two fields below.
    bool attribute = false;
    // What the entry names in place of the certificate's own issuer (whole DER) and serial number
    // (whole INTEGER); empty: the entry leaves it out.
    std::optional<Bytes> issuer;
    std::optional<Bytes> serialNumber;
    // Attribute certificates: the attrTypes content (OBJECT IDENTIFIERs back to back); empty for none.
    Bytes attrTypes;
};

struct DataObject
{
    std::string label;
    std::string application;
    Bytes oid; // OBJECT IDENTIFIER, whole DER; empty for none
    Bytes value;
    std::uint8_t flags = kModifiable;
};

// An applet that holds the application: it makes the DF the files go into,
// takes the PINs and guards the files by rules of its own, in place of the
// card's ISO PIN commands and access rules.
class ApplicationHost
{
  public:
    virtual ~ApplicationHost() = default;
    virtual File& MakeApplication(Card& card) = 0;
    virtual void AddPin(const Pin& pin) = 0;
    // The rules the image gives the EF; the file itself is left open.
    virtual void Guard(File& ef, const AccessRule& read, const AccessRule& update) = 0;
};

struct Description
{
    Bytes historical{'D', 'u', 'n', 'v', 'a', 'l', 'e', 'P', '1', '5'};
    bool t0 = false;
    Bytes serial{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    std::string manufacturer = "Dunvale";
    std::string label = "Emulated PKCS15";
    std::vector<Pin> pins;
    std::vector<KeyPair> keys;
    std::vector<Certificate> certificates;
    std::vector<DataObject> dataObjects;
    // Raw entries appended to the SKDF (nothing in this emulator makes secret keys).
    std::vector<Bytes> secretKeyEntries;
    // Raw entries appended to the AODF after the PINs' (authentication keys, biometric templates).
    std::vector<Bytes> authenticationEntries;

    std::size_t publicSpace = 1024;
    std::size_t privateSpace = 1024;
    std::size_t certificateSpace = 4096;
    std::size_t dataObjectSpace = 1024;
    std::size_t directorySize = 1024; // every directory file; larger when its entries need it
    // Object files the UnusedSpace file has records for.
    std::vector<std::uint16_t> unusedSpaceFiles{kPublicObjects, kPrivateObjects, kCertificateSpace,
                                                kDataObjectSpace};
    std::uint8_t rsaKeyCount = 2;                 // first byte of 4601
    std::optional<std::int32_t> pinTimeout = 300; // AE0B; none: no file
    Bytes multiFactorInfo;                        // AE0A contents; empty: no file
    std::optional<Bytes> odf;                     // in place of the generated ODF
    // Non-zero: every object value in an EF of its own in this DF of the application (paths
    // 3FFF/DF/EF, EFs 0101, 0102, ... in order), and no UnusedSpace, object space or key-count
    // files, as cards that allocate object files one by one hold them.
    std::uint16_t objectDf = 0;
    // Writes and private files need this PIN verified; 0 leaves them open.
    std::uint8_t userPin = 0x82;
    // None: a DF 5015 named Aid() with the card's own PIN commands.
    std::shared_ptr<ApplicationHost> host;
};

// Where an object value lies.
struct Placement
{
    std::uint16_t fid = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint16_t df = 0; // the DF below the application that holds fid; 0: the application
};

// Encoders of what the image holds; tests compare against them.
// Path { OCTET STRING fid [, INTEGER index, [0] length] }.
Bytes Path(const Bytes& fids, std::optional<Placement> range = std::nullopt);
Bytes Odf();
Bytes TokenInfo(const Bytes& serial, const std::string& manufacturer, const std::string& label);
Bytes PinEntry(const Pin& pin);
Bytes PrivateKeyEntry(const KeyPair& key);
Bytes PublicKeyEntry(const KeyPair& key, const Placement& value);
Bytes CertificateEntry(const Certificate& certificate, const Placement& value);
Bytes DataObjectEntry(const DataObject& object, const Placement& value);
// One record per file: its free range (offset 0, length 0 when it is full).
Bytes UnusedSpace(const std::vector<Placement>& free, std::uint8_t authId);

class Pkcs15Card : public CountingCard
{
  public:
    explicit Pkcs15Card(Description description);

    const Description& Describe() const { return description_; }
    PinCommands& Pins() { return pins_; }
    // The ISO security commands, with each key pair's private key under its key reference; its
    // private-key operations need the key's PIN (authId), which selecting the application ends.
    IsoCrypto& Crypto() { return crypto_; }
    // An EF of the application DF; throws std::out_of_range when there is none.
    File& Ef(std::uint16_t fid);
    // What the image wrote into a file, without the 00 padding up to the file's size
    // (directory files and UnusedSpace with their one 00 end byte).
    const Bytes& Written(std::uint16_t fid) const { return written_.at(fid); }
    // Where the value of the i-th key's public key, certificate or data object was put.
    const Placement& PublicKeyValue(std::size_t i) const { return publicKeys_.at(i); }
    const Placement& CertificateValue(std::size_t i) const { return certificates_.at(i); }
    const Placement& DataObjectValue(std::size_t i) const { return dataObjects_.at(i); }

  private:
    void AddEf(std::uint16_t fid, Bytes contents, std::size_t size, AccessRule read, AccessRule update);
    // The next object value's EF in the object DF, guarded like the space file it stands for.
    Placement AddObjectEf(const Bytes& value, bool isPrivate);
    // The rules by the host's lists, or the card's own.
    void Protect(File& ef, const AccessRule& read, const AccessRule& update);

    Description description_;
    PinCommands pins_;
    IsoCrypto crypto_;
    File* app_ = nullptr;
    File* objectDf_ = nullptr;
    std::map<std::uint16_t, Bytes> written_;
    std::vector<Placement> publicKeys_;
    std::vector<Placement> certificates_;
    std::vector<Placement> dataObjects_;
};

std::shared_ptr<Pkcs15Card> MakeCard(Description description);

// A token as a user would have it: SO PIN 81 ("87654321") and user PIN 82 ("1234") in the AODF,
// one RSA key pair (key reference 1, iD 45) made now with its self-signed certificate in 4604, and
// one public data object in 4607.
Description Demo(unsigned modulusBits = 1024);

} // namespace CardEmu::Pkcs15
