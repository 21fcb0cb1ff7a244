// Token objects made and deleted through the PKCS#15 directory files of a card in process: a
// static card (the ISO image with its free-space map, keys in a test family's key files) and a
// dynamic one (the Java Card v2 applet, a file per object value, keys the applet allocates). The
// cut-point table refuses each write in turn, and pulls the card after each write and puts it back:
// the card must still read whole and hold the old objects or the new, the new whenever CKR_OK came;
// a refused deletion answers CKR_OK exactly when the entry went, and leaves no key without one.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardKeyFiles.h"
#include "CardTestSupport.h"
#include "Certificate.h"
#include "Data.h"
#include "EFDF.h"
#include "EFUnusedSpace.h"
#include "Entry.h"
#include "EntryAttributes.h"
#include "HostStatement.h"
#include "Key.h"
#include "../../objects/tests/OsslTestKit.h"
#include "P15Application.h"
#include "PcscTestSupport.h"
#include "TestCapabilities.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Pkcs15Image.h"
#include "cardemu/WriteFaults.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace p15lifecycle_test
{

namespace
{
using CardEmu::Bytes;
using TarskCard::BlockPath;

const char* const Reader = "Life Cycle Reader 0";
const Bytes StaticHistorical{'P', '1', '5', 'S', 'T', 'A', 'T', 'I', 'C'};

CBinString Bin(const Bytes& b)
{
    return CBinString(b.data(), b.size());
}
using bytestest::ToBytes;

// The test family's keys of card type 0: kept by key reference in this process, written and read
// without a card command (the static card's writes are its directory and object files).
std::map<unsigned char, std::pair<CBinString, CBinString>>& KeyStore()
{
    static std::map<unsigned char, std::pair<CBinString, CBinString>> keys;
    return keys;
}

class CTestPrK : public CRsaPrK
{
  public:
    explicit CTestPrK(Prynn23Card::CPrynn23Smartcard* card) : CRsaPrK(card, true, 768, 2048) {}
    unsigned char DefaultKID() override { return 1; }
    bool NewKeyPairForGenerating(unsigned char, unsigned short, bool, unsigned char&) override
    {
        return false;
    }
    bool DeleteKeyPair(unsigned char keyRef) override { return KeyStore().erase(keyRef) == 1; }
    bool ImportPrivateKey(unsigned char& keyRef) override
    {
        KeyStore()[keyRef] = {mModulus, mPublicExponent};
        return true;
    }
    bool DeletePrivateKey(unsigned char) override { return true; }
    bool DisablePrivateKeyWrapping(unsigned char) override { return true; }
    bool UnwrapPrivateKey(const CBinString&, unsigned char&) override { return false; }
    bool WrapPrivateKey(unsigned char, CBinString&) override { return false; }
};

class CTestPuK : public CRsaPuK
{
  public:
    explicit CTestPuK(Prynn23Card::CPrynn23Smartcard* card) : CRsaPuK(card, 768, 2048) {}
    unsigned char DefaultKID() override { return 1; }
    bool GenerateKeyPair(unsigned long, unsigned char) override { return false; }
    bool DeleteKeyPair(unsigned char keyRef) override { return KeyStore().erase(keyRef) == 1; }
    bool ReadPublicKey(unsigned char keyRef) override
    {
        auto it = KeyStore().find(keyRef);
        if (it == KeyStore().end())
            return false;
        mModulus = it->second.first;
        mPublicExponent = it->second.second;
        return true;
    }
    bool ImportPublicKey(unsigned char&) override { return false; }
    bool UpdatePublicKey(unsigned char keyRef) override
    {
        KeyStore()[keyRef] = {mModulus, mPublicExponent};
        return true;
    }
    bool DeletePublicKey(unsigned char) override { return true; }
};

CIntrusivePtr<CCardCapabilities> RecognizeStatic(const CBinString& historical, CIntrusivePtr<CTransportAPDU>)
{
    if (!(historical == Bin(StaticHistorical)))
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(0));
}

// The test family's last private key file, kept past the operation that used it.
CIntrusivePtr<CRsaPrK>& LastPrivateKeyFile()
{
    static CIntrusivePtr<CRsaPrK> last;
    return last;
}

void RegisterFamilies()
{
    // The frame's registrars fill the Java Card v2 family at load; the static card is the test
    // family's, recognised after the Java Card catch-all.
    static const bool registered = CCardCapabilities::Register(97, RecognizeStatic) &&
                                   CRsaPrK::Register(0,
                                                     [](Prynn23Card::CPrynn23Smartcard* card)
                                                     {
                                                         LastPrivateKeyFile() =
                                                             CIntrusivePtr<CRsaPrK>(new CTestPrK(card));
                                                         return LastPrivateKeyFile();
                                                     }) &&
                                   CRsaPuK::Register(0, [](Prynn23Card::CPrynn23Smartcard* card)
                                                     { return CIntrusivePtr<CRsaPuK>(new CTestPuK(card)); });
    ASSERT_TRUE(registered);
}

enum class Kind
{
    Static,
    Dynamic
};

std::shared_ptr<CardEmu::Card> MakeCard(Kind kind,
                                        std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card>* image = nullptr,
                                        const CardEmu::Jc2Options& options = {},
                                        std::shared_ptr<CardEmu::Jc2Applet>* applet = nullptr)
{
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> card;
    if (kind == Kind::Static)
    {
        CardEmu::Pkcs15::Description description = CardEmu::Pkcs15::Demo(1024);
        description.historical = StaticHistorical;
        description.userPin = 0;
        card = CardEmu::Pkcs15::MakeCard(description);
    }
    else
    {
        card = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                     ToBytes(Prynn23Card::GetHostStatement()), options, false, applet, 1024);
    }
    if (image)
        *image = card;
    return card;
}

// One connection to the card: the card object and its PKCS#15 application, the user PIN verified.
struct Stack
{
    explicit Stack(Kind k) : kind(k)
    {
        card = std::make_unique<Prynn23Card::CPrynn23Smartcard>(&delegate, 0);
        ok = card->RequestCard(SCARD_PROTOCOL_T1, true) == 0 && card->GetCapabilities();
        application = std::make_unique<CP15Application>(card.get());
        if (!ok || application->SelectApplication() != 0)
        {
            ok = false;
            return;
        }
        if (kind == Kind::Dynamic)
        {
            static const unsigned char pin[8] = {'1', '2', '3', '4', 0, 0, 0, 0};
            ok = card->GetTransport()->TransmitChannel(0x00200002, CBinString(pin, sizeof pin)) == 0;
        }
    }
    ~Stack()
    {
        application.reset();
        card.reset();
    }
    // Every directory file the token uses, read afresh.
    std::vector<CEFDF*> Directories() const
    {
        return {application->GetPrivateKeysDF(), application->GetPublicKeysDF(),
                application->GetCertificatesDF(), application->GetDataObjectsDF(),
                application->GetAuthenticationObjectsDF()};
    }

    Kind kind;
    cardtest::TestDelegate delegate{Reader};
    std::unique_ptr<Prynn23Card::CPrynn23Smartcard> card;
    std::unique_ptr<CP15Application> application;
    bool ok = false;
};

// A token object of the entry's kind that names the entry, as the token's loaded objects do.
template <class Object> std::unique_ptr<Object> ObjectFor(CEntry* entry)
{
    auto object = std::make_unique<Object>(0);
    object->SetTokenRef(entry->GetHandle(), static_cast<CK_BYTE>(entry->GetKeyReference()));
    return object;
}

CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

const CK_BBOOL True = CK_TRUE;
const CK_BBOOL False = CK_FALSE;
const unsigned char NewId[] = {0xA7};

std::unique_ptr<CData> NewDataObject(size_t size)
{
    static const std::string label = "cut data";
    static std::vector<unsigned char> value;
    value.assign(size, 0x5A);
    auto object = std::make_unique<CData>(0);
    const CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &True, 1), A(CKA_PRIVATE, &False, 1),
                              A(CKA_LABEL, label.data(), label.size()),
                              A(CKA_VALUE, value.data(), value.size())};
    EXPECT_EQ(object->SetAttributeValue(t, 4, false, false), CKR_OK);
    return object;
}

std::unique_ptr<Dunvale_CX509Certificate> NewCertificate()
{
    static const CardEmu::TestKeys::RsaKey key = CardEmu::TestKeys::MakeRsaKey(1024);
    static const Bytes der = CardEmu::TestKeys::MakeCertificate(key, "Cut Point", 77);
    static const std::string label = "cut certificate";
    auto object = std::make_unique<Dunvale_CX509Certificate>(0);
    const CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &True, 1), A(CKA_PRIVATE, &False, 1),
                              A(CKA_LABEL, label.data(), label.size()), A(CKA_ID, NewId, 1),
                              A(CKA_VALUE, der.data(), der.size())};
    EXPECT_EQ(object->SetAttributeValue(t, 5, false, false), CKR_OK);
    return object;
}

// A token key of the template the token makes; with key, its components set.
// The value is kept as given: the card's entry carries the owner, issuer and serial number.
std::unique_ptr<Dunvale_CX509AttributeCertificate> NewAttributeCertificate()
{
    static const std::string label = "cut attribute certificate";
    static const Bytes owner{0x30, 0x03, 0x82, 0x01, 0x41};
    static const Bytes serial{0x07};
    static const Bytes value{0x30, 0x03, 0x02, 0x01, 0x07};
    auto object = std::make_unique<Dunvale_CX509AttributeCertificate>(0);
    const CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &True, 1),
                              A(CKA_PRIVATE, &False, 1),
                              A(CKA_LABEL, label.data(), label.size()),
                              A(CKA_OWNER, owner.data(), owner.size()),
                              A(CKA_SERIAL_NUMBER, serial.data(), serial.size()),
                              A(CKA_VALUE, value.data(), value.size())};
    EXPECT_EQ(object->SetAttributeValue(t, 6, false, false), CKR_OK);
    return object;
}

std::unique_ptr<CRSAPublicKey> NewPublicKey(EVP_PKEY* key = nullptr)
{
    auto object = key ? kit::PublicKeyObject(key) : std::make_unique<CRSAPublicKey>(0);
    const CK_ULONG bits = 1024;
    const CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &True, 1), A(CKA_ID, NewId, 1), A(CKA_VERIFY, &True, 1),
                              A(CKA_MODULUS_BITS, &bits, sizeof bits)};
    EXPECT_EQ(object->SetAttributeValue(t, 4, false, false), CKR_OK);
    return object;
}

// withCrt false leaves the CRT components out.
std::unique_ptr<CRSAPrivateKey> NewPrivateKey(EVP_PKEY* key = nullptr, bool withCrt = true)
{
    auto object = key ? kit::PrivateKeyObject(key, withCrt) : std::make_unique<CRSAPrivateKey>(0);
    const CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &True, 1),     A(CKA_PRIVATE, &True, 1),
                              A(CKA_ID, NewId, 1),        A(CKA_SIGN, &True, 1),
                              A(CKA_SENSITIVE, &True, 1), A(CKA_EXTRACTABLE, &False, 1)};
    EXPECT_EQ(object->SetAttributeValue(t, 6, false, false), CKR_OK);
    return object;
}

class P15LifeCycle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        RegisterFamilies();
        KeyStore().clear();
        emulator = std::make_shared<transporttest::EmulatorLink>();
        previous = CTransportLink::ReplaceDefault(emulator);
    }
    void TearDown() override
    {
        LastPrivateKeyFile() = CIntrusivePtr<CRsaPrK>();
        CTransportLink::ReplaceDefault(previous);
    }

    // Refuses the refuse-th write, or pulls the card right after the pull-th; counts the writes.
    void Arm(const std::shared_ptr<CardEmu::Card>& card, size_t refuse, size_t pull)
    {
        writes = std::make_shared<size_t>(0);
        auto count = writes;
        auto link = emulator;
        emulator->SetResponder(
            [=](const Bytes& apdu) -> std::optional<Bytes>
            {
                if (!CardEmu::ChangesStoredContents(apdu))
                    return std::nullopt;
                const size_t n = ++*count;
                if (n == refuse)
                    return Bytes{0x65, 0x81};
                if (n == pull)
                {
                    const Bytes answer = card->Transmit(apdu);
                    link->Remove(Reader);
                    return answer;
                }
                return std::nullopt;
            });
    }
    void Disarm() { emulator->SetResponder({}); }

    std::shared_ptr<transporttest::EmulatorLink> emulator;
    std::shared_ptr<CTransportLink> previous;
    std::shared_ptr<size_t> writes;
};

// What a card holds, read through a fresh connection: whether every directory file reads whole,
// every value an entry points at is there and not free, and the number of entries of each file.
struct Holding
{
    bool whole = true;
    std::string fault;
    std::map<unsigned short, unsigned> entries;
    // The key references the private key directory names, and those both key directories name.
    std::set<unsigned> privateKeyRefs;
    std::set<unsigned> keyRefs;
    // Dynamic card: the files of object DF 4302, and those that entries point at.
    std::set<unsigned short> objectFiles;
    std::set<unsigned short> pointedAt;
};

Holding Broken(const std::string& fault)
{
    Holding h;
    h.whole = false;
    h.fault = fault;
    return h;
}

const CardEmu::File* FindDf(const CardEmu::File& from, std::uint16_t fid)
{
    for (const auto& child : from.children())
    {
        if (!child->IsDf())
            continue;
        if (child->fid() == fid)
            return child.get();
        if (const CardEmu::File* found = FindDf(*child, fid))
            return found;
    }
    return nullptr;
}

// The files of the applet's object DF.
std::set<unsigned short> ObjectFiles(const CardEmu::Card& card)
{
    std::set<unsigned short> files;
    if (const CardEmu::File* df = FindDf(card.Fs().Mf(), 0x4302))
        for (const auto& child : df->children())
            files.insert(child->fid());
    return files;
}

Holding Examine(Kind kind)
{
    Holding h;
    Stack s(kind);
    if (!s.ok)
        return Broken("no connection");
    CEFUnusedSpace* map = kind == Kind::Static ? s.application->GetUnusedSpace() : nullptr;
    if (map && !map->ReloadEntries())
        return Broken("free-space map unreadable");
    for (CEFDF* directory : s.Directories())
    {
        BlockPath path;
        directory->GetPath(path);
        if (!directory->ReloadEntries())
            return Broken("directory " + std::to_string(path.fids[0]) + " does not read whole");
        h.entries[path.fids[0]] = directory->NumEntries();
        if (directory == s.application->GetPrivateKeysDF() || directory == s.application->GetPublicKeysDF())
            for (unsigned i = 0; i < directory->NumEntries(); ++i)
            {
                const auto keyRef = static_cast<unsigned>(directory->GetEntryAtIndex(i)->GetKeyReference());
                h.keyRefs.insert(keyRef);
                if (directory == s.application->GetPrivateKeysDF())
                    h.privateKeyRefs.insert(keyRef);
            }
        for (unsigned i = 0; i < directory->NumEntries(); ++i)
        {
            const BlockPath& value = directory->GetEntryAtIndex(i)->GetPath();
            if (value.count >= 2 && value.fids[value.count - 2] == 0x4302)
                h.pointedAt.insert(value.fids[value.count - 1]);
        }
        if (directory != s.application->GetDataObjectsDF() && directory != s.application->GetCertificatesDF())
            continue;
        for (unsigned i = 0; i < directory->NumEntries(); ++i)
        {
            const BlockPath& value = directory->GetEntryAtIndex(i)->GetPath();
            CBinString bytes;
            if (!s.application->ReadValue(value, bytes) || bytes.Length() != value.length)
                return Broken("a value an entry points at is missing");
            const CEFUnusedSpace::CFID* file = map ? map->GetFID(value.fids[value.count - 1]) : nullptr;
            for (auto* b = file ? file->GetFirstFSB() : nullptr; b;
                 b = b->GetNext() == file->GetFirstFSB() ? nullptr : b->GetNext())
                if (b->GetOffset() < value.offset + value.length && value.offset < b->GetEnd())
                    return Broken("a value an entry points at lies in free space");
        }
    }
    return h;
}

// The keys the Java Card v2 applet holds that nothing could find again (none on other cards): a
// private key without a private key entry, a public one without any key entry.
std::vector<unsigned> Orphans(CardEmu::Jc2Applet* applet, const Holding& h)
{
    std::vector<unsigned> keys;
    if (!applet)
        return keys;
    // The applet's own account of its keys: "jkey <ref> <4 numbers> <usage> private|public|none ...".
    std::stringstream state;
    applet->Crypto().SaveState(state);
    std::string line;
    while (std::getline(state, line))
    {
        std::istringstream words(line);
        std::string keyword, kind, skip;
        unsigned ref = 0;
        if (!(words >> keyword >> ref) || keyword != "jkey")
            continue;
        for (int i = 0; i < 5; ++i)
            words >> skip;
        words >> kind;
        const bool found = kind == "private" ? h.privateKeyRefs.count(ref) != 0 : h.keyRefs.count(ref) != 0;
        if (kind != "none" && !found)
            keys.push_back(ref);
    }
    return keys;
}

struct Operation
{
    const char* name;
    unsigned short fid; // the directory whose entries change
    int change;         // +1 made, -1 deleted
    std::function<CK_RV(Stack&)> run;
};

CK_RV CreateDataObject(Stack& s)
{
    return s.application->GetDataObjectsDF()->NewObject(NewDataObject(300).get());
}

CK_RV CreateCertificate(Stack& s)
{
    return s.application->GetCertificatesDF()->NewObject(NewCertificate().get());
}

// The token's order for a pair: the public key's entry chooses the reference, the private key's
// follows; when that fails the public key's entry goes again.
CK_RV CreateKeyPairEntries(Stack& s)
{
    auto pub = NewPublicKey();
    auto priv = NewPrivateKey();
    unsigned char kid = 0;
    CK_RV rv = s.application->GetPublicKeysDF()->NewKeyForGenerating(true, pub.get(), priv.get(), &kid);
    if (rv != CKR_OK)
        return rv;
    rv = s.application->GetPrivateKeysDF()->NewKeyForGenerating(true, pub.get(), priv.get(), &kid);
    if (rv != CKR_OK)
        s.application->GetPublicKeysDF()->DeleteObject(pub.get());
    return rv;
}

CK_RV ImportPrivateKey(Stack& s)
{
    auto priv = NewPrivateKey(kit::RsaKey(1024));
    return s.application->GetPrivateKeysDF()->ImportPrivateKey(priv.get());
}

template <class Object> CK_RV DeleteFirst(Stack& s, CEFDF* directory)
{
    if (!directory->ReloadEntries() || directory->NumEntries() == 0)
        return CKR_GENERAL_ERROR;
    auto object = ObjectFor<Object>(directory->GetEntryAtIndex(0));
    return directory->DeleteObject(object.get());
}

// The first data object's value, longer than before, and its label.
CK_RV ChangeDataObject(Stack& s)
{
    CEFDataObjectsDF* dodf = s.application->GetDataObjectsDF();
    if (!dodf->ReloadEntries() || dodf->NumEntries() == 0)
        return CKR_GENERAL_ERROR;
    auto object = ObjectFor<CData>(dodf->GetEntryAtIndex(0));
    static const std::string label = "changed";
    static const std::vector<unsigned char> value(280, 0x6B);
    const CK_ATTRIBUTE t[] = {A(CKA_LABEL, label.data(), label.size()),
                              A(CKA_VALUE, value.data(), value.size())};
    if (object->SetAttributeValue(t, 2, false, false) != CKR_OK)
        return CKR_GENERAL_ERROR;
    return dodf->UpdateObject(object.get(), t, 2);
}

const Operation Operations[] = {
    {"changing a data object's value", 0x4407, 0, ChangeDataObject},
    {"creating a data object", 0x4407, +1, CreateDataObject},
    {"creating a certificate", 0x4404, +1, CreateCertificate},
    {"creating an attribute certificate", 0x4404, +1,
     [](Stack& s)
     { return s.application->GetCertificatesDF()->NewAttrCertObject(NewAttributeCertificate().get()); }},
    {"creating a key pair's entries", 0x4400, +1, CreateKeyPairEntries},
    {"importing a private key", 0x4400, +1, ImportPrivateKey},
    {"deleting a data object", 0x4407, -1,
     [](Stack& s) { return DeleteFirst<CData>(s, s.application->GetDataObjectsDF()); }},
    {"deleting a certificate", 0x4404, -1,
     [](Stack& s) { return DeleteFirst<Dunvale_CX509Certificate>(s, s.application->GetCertificatesDF()); }},
    {"deleting a private key", 0x4400, -1,
     [](Stack& s) { return DeleteFirst<CRSAPrivateKey>(s, s.application->GetPrivateKeysDF()); }},
    {"deleting a public key", 0x4401, -1,
     [](Stack& s) { return DeleteFirst<CRSAPublicKey>(s, s.application->GetPublicKeysDF()); }},
};

// Key entries a cut operation left behind (after those of before) delete cleanly, whether or not
// their key reached the card.
CK_RV DeleteNewKeyEntries(Kind kind, const Holding& before)
{
    Stack s(kind);
    if (!s.ok)
        return CKR_DEVICE_ERROR;
    CEFDF* directories[] = {s.application->GetPrivateKeysDF(), s.application->GetPublicKeysDF()};
    for (CEFDF* directory : directories)
    {
        BlockPath path;
        directory->GetPath(path);
        if (!directory->ReloadEntries())
            return CKR_DEVICE_ERROR;
        while (directory->NumEntries() > before.entries.at(path.fids[0]))
        {
            CEntry* entry = directory->GetEntryAtIndex(directory->NumEntries() - 1);
            std::unique_ptr<CPkcs11Object> object;
            if (directory == s.application->GetPrivateKeysDF())
                object = ObjectFor<CRSAPrivateKey>(entry);
            else
                object = ObjectFor<CRSAPublicKey>(entry);
            const CK_RV rv = directory->DeleteObject(object.get());
            if (rv != CKR_OK)
                return rv;
        }
    }
    return CKR_OK;
}

std::string KindName(Kind kind)
{
    return kind == Kind::Static ? "static card" : "Java Card v2 applet";
}
} // namespace

TEST_F(P15LifeCycle, EachOperationCompletesAndTheCardHoldsTheNewObjects)
{
    for (Kind kind : {Kind::Static, Kind::Dynamic})
    {
        for (const Operation& op : Operations)
        {
            SCOPED_TRACE(KindName(kind) + ", " + op.name);
            KeyStore().clear();
            const auto card = MakeCard(kind);
            emulator->Insert(Reader, card);
            const Holding before = Examine(kind);
            ASSERT_TRUE(before.whole) << before.fault;
            {
                Stack s(kind);
                ASSERT_TRUE(s.ok);
                EXPECT_EQ(op.run(s), CKR_OK);
            }
            const Holding after = Examine(kind);
            ASSERT_TRUE(after.whole) << after.fault;
            // Nothing left behind: every object file of the applet is some entry's value.
            if (kind == Kind::Dynamic)
            {
                EXPECT_EQ(ObjectFiles(*card), after.pointedAt);
            }
            EXPECT_EQ(static_cast<int>(after.entries.at(op.fid)),
                      static_cast<int>(before.entries.at(op.fid)) + op.change);
            emulator->Remove(Reader);
        }
    }
}

TEST_F(P15LifeCycle, EveryWriteRefusedOrCutByAPullLeavesTheOldObjectsOrTheNew)
{
    for (Kind kind : {Kind::Static, Kind::Dynamic})
    {
        for (const Operation& op : Operations)
        {
            for (size_t n = 1;; ++n)
            {
                bool reached = false;
                for (bool pull : {false, true})
                {
                    SCOPED_TRACE(KindName(kind) + ", " + op.name +
                                 (pull ? ", pulled after write " : ", write refused ") + std::to_string(n));
                    KeyStore().clear();
                    std::shared_ptr<CardEmu::Jc2Applet> applet;
                    const auto card = MakeCard(kind, nullptr, {}, &applet);
                    emulator->Insert(Reader, card);
                    const Holding before = Examine(kind);
                    ASSERT_TRUE(before.whole) << before.fault;
                    ASSERT_TRUE(Orphans(applet.get(), before).empty());
                    Arm(card, pull ? 0 : n, pull ? n : 0);
                    CK_RV rv = CKR_OK;
                    {
                        Stack s(kind);
                        ASSERT_TRUE(s.ok);
                        rv = op.run(s);
                    }
                    reached = *writes >= n;
                    Disarm();
                    // The card back in the reader.
                    emulator->Insert(Reader, card);
                    const Holding after = Examine(kind);
                    ASSERT_TRUE(after.whole) << after.fault;
                    // A file of a deleted object that no entry names any more (a deletion cut after
                    // its entry's write) goes with the left-file clean-up of the next write.
                    if (kind == Kind::Dynamic && op.change < 0)
                    {
                        {
                            Stack s(kind);
                            ASSERT_TRUE(s.ok);
                            EXPECT_TRUE(s.application->RemoveObjectFilesWithoutEntry());
                        }
                        for (unsigned short fid : ObjectFiles(*card))
                            EXPECT_TRUE(after.pointedAt.count(fid) != 0)
                                << "an orphan file after the clean-up " << std::hex << fid;
                    }
                    const int old = static_cast<int>(before.entries.at(op.fid));
                    const int now = static_cast<int>(after.entries.at(op.fid));
                    if (rv == CKR_OK)
                    {
                        EXPECT_EQ(now, old + op.change);
                    }
                    else
                    {
                        EXPECT_TRUE(now == old || now == old + op.change) << now;
                    }
                    if (op.change > 0)
                    {
                        EXPECT_EQ(DeleteNewKeyEntries(kind, before), CKR_OK);
                    }
                    if (op.change < 0)
                    {
                        // A deletion answers CKR_OK exactly when its entry went, whatever became of
                        // the value's space; the entry goes first, so a key it leaves without an
                        // entry is only the deleted object's own (the next key write sweeps it); an
                        // entry it left goes at the next try.
                        if (!pull)
                        {
                            EXPECT_EQ(rv == CKR_OK, now == old + op.change) << std::hex << rv;
                        }
                        const auto onlyTheDeletedKey = [&before](const std::vector<unsigned>& orphans)
                        {
                            for (unsigned ref : orphans)
                                if (before.keyRefs.count(ref) == 0 && before.privateKeyRefs.count(ref) == 0)
                                    return false;
                            return orphans.size() <= 1;
                        };
                        EXPECT_TRUE(onlyTheDeletedKey(Orphans(applet.get(), after)));
                        if (now == old)
                        {
                            Stack s(kind);
                            ASSERT_TRUE(s.ok);
                            EXPECT_EQ(op.run(s), CKR_OK) << "the entry left behind goes at the next try";
                        }
                        const Holding last = Examine(kind);
                        ASSERT_TRUE(last.whole) << last.fault;
                        EXPECT_EQ(static_cast<int>(last.entries.at(op.fid)), old + op.change);
                        EXPECT_TRUE(onlyTheDeletedKey(Orphans(applet.get(), last)));
                    }
                    emulator->Remove(Reader);
                }
                if (!reached)
                    break;
            }
        }
    }
}

// The demo key's deletion cut at each write, then a new pair: the applet may hand the old key's
// reference out again. An entry left at it by the cut goes before the new pair's entries are
// written, so no entry but the new one names the new key, and no deletion reaches it.
TEST_F(P15LifeCycle, AReferenceHandedOutAgainIsNamedByTheNewKeyAlone)
{
    for (size_t n = 1;; ++n)
    {
        bool reached = false;
        for (bool pull : {false, true})
        {
            SCOPED_TRACE((pull ? "pulled after write " : "write refused ") + std::to_string(n));
            std::shared_ptr<CardEmu::Jc2Applet> applet;
            const auto card = MakeCard(Kind::Dynamic, nullptr, {}, &applet);
            emulator->Insert(Reader, card);
            Arm(card, pull ? 0 : n, pull ? n : 0);
            {
                Stack s(Kind::Dynamic);
                ASSERT_TRUE(s.ok);
                DeleteFirst<CRSAPrivateKey>(s, s.application->GetPrivateKeysDF());
            }
            reached = *writes >= n;
            Disarm();
            emulator->Insert(Reader, card);

            Stack s(Kind::Dynamic);
            ASSERT_TRUE(s.ok);
            auto pub = NewPublicKey();
            auto priv = NewPrivateKey();
            unsigned char kid = 0;
            CEFPrivateKeysDF* prkdf = s.application->GetPrivateKeysDF();
            CEFPublicKeysDF* pukdf = s.application->GetPublicKeysDF();
            ASSERT_EQ(pukdf->NewKeyForGenerating(true, pub.get(), priv.get(), &kid), CKR_OK);
            ASSERT_EQ(prkdf->NewKeyForGenerating(true, pub.get(), priv.get(), &kid), CKR_OK);
            const CIntrusivePtr<CRsaPuK> generator = CRsaPuK::Create(s.card.get());
            ASSERT_TRUE(generator && generator->GenerateKeyPair(1024, kid));
            for (CEFDF* directory : std::initializer_list<CEFDF*>{prkdf, pukdf})
            {
                directory->Invalidate();
                ASSERT_TRUE(directory->ReloadEntries());
                unsigned naming = 0;
                for (unsigned i = 0; i < directory->NumEntries(); ++i)
                    naming += directory->GetEntryAtIndex(i)->GetKeyReference() == kid ? 1 : 0;
                EXPECT_EQ(naming, 1u) << "entries naming the new key's reference";
            }
            // Every other key entry deleted: the new key stays on the card.
            for (CEFDF* directory : std::initializer_list<CEFDF*>{prkdf, pukdf})
                for (unsigned i = directory->NumEntries(); i-- > 0;)
                {
                    CEntry* entry = directory->GetEntryAtIndex(i);
                    if (entry->GetKeyReference() == kid)
                        continue;
                    std::unique_ptr<CPkcs11Object> object;
                    if (directory == prkdf)
                        object = ObjectFor<CRSAPrivateKey>(entry);
                    else
                        object = ObjectFor<CRSAPublicKey>(entry);
                    EXPECT_EQ(directory->DeleteObject(object.get()), CKR_OK);
                }
            const auto keys = applet->Crypto().RsaKeyRefs();
            EXPECT_NE(std::find(keys.begin(), keys.end(), kid), keys.end()) << "the new key is gone";
            emulator->Remove(Reader);
        }
        if (!reached)
            break;
    }
}

// An imported key's private components stay neither in the object nor in the key file, whether the
// import went through or failed; the object keeps its public components.
TEST_F(P15LifeCycle, AnImportLeavesNoPrivateComponentsBehind)
{
    const CK_ATTRIBUTE_TYPE privateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                              CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    EVP_PKEY* const rsa = kit::RsaKey(1024);
    const struct
    {
        const char* name;
        Kind kind;
        bool consistent;
        CK_RV expected;
    } rows[] = {
        {"imported onto the static card", Kind::Static, true, CKR_OK},
        {"refused as inconsistent", Kind::Static, false, CKR_TEMPLATE_INCONSISTENT},
        {"imported onto the Java Card v2 applet", Kind::Dynamic, true, CKR_OK},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        KeyStore().clear();
        LastPrivateKeyFile() = CIntrusivePtr<CRsaPrK>();
        emulator->Insert(Reader, MakeCard(row.kind));
        {
            Stack s(row.kind);
            ASSERT_TRUE(s.ok);
            auto priv = NewPrivateKey(rsa);
            if (!row.consistent)
                kit::Set(*priv, CKA_PRIVATE_EXPONENT, kit::Bytes{0x01, 0x02});
            EXPECT_EQ(s.application->GetPrivateKeysDF()->ImportPrivateKey(priv.get()), row.expected);
            for (CK_ATTRIBUTE_TYPE type : privateParts)
            {
                CK_ATTRIBUTE a = A(type, nullptr, 0);
                const CK_RV got = priv->GetAttributeValueRef(&a, 1);
                EXPECT_TRUE(got != CKR_OK || a.ulValueLen == 0) << std::hex << type;
            }
            CK_ATTRIBUTE modulus = A(CKA_MODULUS, nullptr, 0);
            ASSERT_EQ(priv->GetAttributeValueRef(&modulus, 1), CKR_OK);
            EXPECT_TRUE(CBinString(static_cast<const unsigned char*>(modulus.pValue), modulus.ulValueLen) ==
                        Bin(kit::Component(rsa, OSSL_PKEY_PARAM_RSA_N)));
            // The test family's key file outlives the import: its copy is empty.
            if (row.kind == Kind::Static)
            {
                const CIntrusivePtr<CRsaPrK> file = LastPrivateKeyFile();
                ASSERT_TRUE(file);
                for (const CBinString* part : {&file->mPrivateExponent, &file->mPrime1, &file->mPrime2,
                                               &file->mExponent1, &file->mExponent2, &file->mCoefficient})
                    EXPECT_EQ(part->Length(), 0u);
            }
        }
        emulator->Remove(Reader);
    }
}

TEST_F(P15LifeCycle, KeyReferencesRunFromTheFirstOverTheProfilesKeyCount)
{
    // The static card's key files start at 1 and the profile counts 6 keys; the demo key holds 1.
    emulator->Insert(Reader, MakeCard(Kind::Static));
    Stack s(Kind::Static);
    ASSERT_TRUE(s.ok);
    std::vector<CK_BYTE> given;
    CK_RV rv = CKR_OK;
    while ((rv = CreateKeyPairEntries(s)) == CKR_OK && given.size() < 10)
        given.push_back(s.application->GetPrivateKeysDF()
                            ->GetEntryAtIndex(s.application->GetPrivateKeysDF()->NumEntries() - 1)
                            ->GetKeyReference());
    EXPECT_EQ(given, (std::vector<CK_BYTE>{2, 3, 4, 5, 6}));
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    // The refused pair left no public key entry behind: six of each.
    EXPECT_EQ(s.application->GetPublicKeysDF()->NumEntries(), 6u);
    EXPECT_EQ(s.application->GetPrivateKeysDF()->NumEntries(), 6u);
}

TEST_F(P15LifeCycle, AnImportedPrivateKeyJoinsThePublicKeyOfTheSameModulus)
{
    emulator->Insert(Reader, MakeCard(Kind::Static));
    Stack s(Kind::Static);
    ASSERT_TRUE(s.ok);
    EVP_PKEY* const first = kit::RsaKey(1024);
    auto pub = NewPublicKey(first);
    ASSERT_EQ(s.application->GetPublicKeysDF()->ImportPublicKey(pub.get()), CKR_OK);
    const CK_BYTE publicRef = pub->GetTokenRef_KID();
    EXPECT_EQ(publicRef, 2);

    // The same modulus with a leading zero byte is the same number.
    auto priv = NewPrivateKey(first);
    kit::Bytes padded{0x00};
    const kit::Bytes modulus = kit::Component(first, OSSL_PKEY_PARAM_RSA_N);
    padded.insert(padded.end(), modulus.begin(), modulus.end());
    kit::Set(*priv, CKA_MODULUS, padded);
    ASSERT_EQ(s.application->GetPrivateKeysDF()->ImportPrivateKey(priv.get()), CKR_OK);
    EXPECT_EQ(priv->GetTokenRef_KID(), publicRef);

    // Another key takes the next free reference and writes its public part there first.
    EVP_PKEY* const other = kit::RsaKey(1536);
    auto second = NewPrivateKey(other);
    ASSERT_EQ(s.application->GetPrivateKeysDF()->ImportPrivateKey(second.get()), CKR_OK);
    EXPECT_EQ(second->GetTokenRef_KID(), 3);
    ASSERT_EQ(KeyStore().count(3), 1u);
    EXPECT_TRUE(KeyStore()[3].first == Bin(kit::Component(other, OSSL_PKEY_PARAM_RSA_N)));

    // Incomplete and inconsistent keys are the template's fault, and nothing is written.
    const unsigned writesBefore = s.application->GetPrivateKeysDF()->NumEntries();
    auto inconsistent = NewPrivateKey(other);
    kit::Set(*inconsistent, CKA_PRIVATE_EXPONENT, kit::Bytes{0x01, 0x02});
    EXPECT_EQ(s.application->GetPrivateKeysDF()->ImportPrivateKey(inconsistent.get()),
              CKR_TEMPLATE_INCONSISTENT);
    auto incomplete = NewPrivateKey(other, false);
    EXPECT_EQ(s.application->GetPrivateKeysDF()->ImportPrivateKey(incomplete.get()), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(s.application->GetPrivateKeysDF()->NumEntries(), writesBefore);
}

TEST_F(P15LifeCycle, DirectoryFilesOnDynamicCardsGrowAndShrinkInSteps)
{
    const struct
    {
        size_t size;
        unsigned long expected;
    } rows[] = {{300, 768}, {1100, 768}, {700, 700}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.size);
        std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> image;
        emulator->Insert(Reader, MakeCard(Kind::Dynamic, &image));
        image->Ef(CardEmu::Pkcs15::kDodf).data().resize(row.size, 0x00);
        {
            Stack s(Kind::Dynamic);
            ASSERT_TRUE(s.ok);
            CEFDataObjectsDF* dodf = s.application->GetDataObjectsDF();
            ASSERT_TRUE(dodf->ReloadEntries());
            ASSERT_EQ(dodf->GetFileSize(), row.size);
            unsigned long newSize = 0;
            dodf->ResizeFile(600, newSize);
            EXPECT_EQ(newSize, row.expected);
        }
        // The applet answers a shrink it does not make with 6A80, which counts as done.
        if (row.size < 600)
        {
            EXPECT_EQ(image->Ef(CardEmu::Pkcs15::kDodf).data().size(), row.expected);
        }
        emulator->Remove(Reader);
    }
    // A static card makes no file per object: nothing is resized.
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> image;
    emulator->Insert(Reader, MakeCard(Kind::Static, &image));
    Stack s(Kind::Static);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.application->GetDataObjectsDF()->ReloadEntries());
    const unsigned long size = s.application->GetDataObjectsDF()->GetFileSize();
    unsigned long newSize = 0;
    s.application->GetDataObjectsDF()->ResizeFile(size + 600, newSize);
    EXPECT_EQ(newSize, size);
}

TEST_F(P15LifeCycle, ChangingADataObject)
{
    for (Kind kind : {Kind::Static, Kind::Dynamic})
    {
        SCOPED_TRACE(KindName(kind));
        emulator->Insert(Reader, MakeCard(kind));
        Stack s(kind);
        ASSERT_TRUE(s.ok);
        CEFDataObjectsDF* dodf = s.application->GetDataObjectsDF();
        auto object = NewDataObject(40);
        ASSERT_EQ(dodf->NewObject(object.get()), CKR_OK);
        CEntry* entry = dodf->GetEntryByHandle(static_cast<uint32_t>(object->GetTokenRef_Index()));
        ASSERT_NE(entry, nullptr);
        const BlockPath first = entry->GetPath();

        // Only the label: the entry is written again, the value stays where it is.
        const std::string label = "renamed";
        const CK_ATTRIBUTE rename = A(CKA_LABEL, label.data(), label.size());
        ASSERT_EQ(object->SetAttributeValue(&rename, 1, false, false), CKR_OK);
        int writes = 0;
        emulator->SetResponder(
            [&writes](const Bytes& apdu) -> std::optional<Bytes>
            {
                writes += CardEmu::ChangesStoredContents(apdu) ? 1 : 0;
                return std::nullopt;
            });
        ASSERT_EQ(dodf->UpdateObject(object.get(), &rename, 1), CKR_OK);
        Disarm();
        EXPECT_EQ(writes, 1);
        entry = dodf->GetEntryByHandle(static_cast<uint32_t>(object->GetTokenRef_Index()));
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->GetLabel() == CBinString(label.c_str()));
        EXPECT_EQ(entry->GetPath().fids[entry->GetPath().count - 1], first.fids[first.count - 1]);

        // A longer value goes to a new place; the old one is given back.
        const std::vector<unsigned char> longer(90, 0x33);
        const CK_ATTRIBUTE revalue = A(CKA_VALUE, longer.data(), longer.size());
        ASSERT_EQ(object->SetAttributeValue(&revalue, 1, false, false), CKR_OK);
        ASSERT_EQ(dodf->UpdateObject(object.get(), &revalue, 1), CKR_OK);
        entry = dodf->GetEntryByHandle(static_cast<uint32_t>(object->GetTokenRef_Index()));
        ASSERT_NE(entry, nullptr);
        CBinString value;
        ASSERT_TRUE(s.application->ReadValue(entry->GetPath(), value));
        EXPECT_TRUE(value == CBinString(longer.data(), longer.size()));
        if (kind == Kind::Static)
        {
            CEFUnusedSpace* map = s.application->GetUnusedSpace();
            map->Invalidate();
            ASSERT_TRUE(map->ReloadEntries());
            const CEFUnusedSpace::CFID* file = map->GetFID(first.fids[0]);
            ASSERT_NE(file, nullptr);
            bool freed = false;
            const CEFUnusedSpace::CFSB* b = file->GetFirstFSB();
            do
            {
                freed =
                    freed || (b->GetOffset() <= first.offset && first.offset + first.length <= b->GetEnd());
                b = b->GetNext();
            } while (b != file->GetFirstFSB());
            EXPECT_TRUE(freed);
        }
        else
        {
            unsigned long size = 0;
            EXPECT_NE(s.card->SelectEF(first, size), 0u);
            s.card->SelectMF();
        }
        emulator->Remove(Reader);
    }
}

TEST_F(P15LifeCycle, CardsWithoutFreeSpaceMapOrDynamicMemoryTakeNoDataObjects)
{
    CardEmu::Pkcs15::Description description = CardEmu::Pkcs15::Demo(1024);
    description.historical = StaticHistorical;
    description.userPin = 0;
    description.objectDf = 0x4302;
    emulator->Insert(Reader, CardEmu::Pkcs15::MakeCard(description));
    Stack s(Kind::Static);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.application->GetDataObjectsDF()->NewObject(NewDataObject(10).get()), CKR_DEVICE_ERROR);
    EXPECT_EQ(s.application->GetCertificatesDF()->NewObject(NewCertificate().get()), CKR_DEVICE_ERROR);
}

TEST_F(P15LifeCycle, AKeyEntryWhoseKeyIsGoneIsStillDeleted)
{
    emulator->Insert(Reader, MakeCard(Kind::Dynamic));
    Stack s(Kind::Dynamic);
    ASSERT_TRUE(s.ok);
    CEFPrivateKeysDF* prkdf = s.application->GetPrivateKeysDF();
    ASSERT_TRUE(prkdf->ReloadEntries());
    ASSERT_EQ(prkdf->NumEntries(), 1u);
    CEntry* entry = prkdf->GetEntryAtIndex(0);
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(s.card.get());
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->DeleteKeyPair(static_cast<unsigned char>(entry->GetKeyReference())));
    auto object = ObjectFor<CRSAPrivateKey>(entry);
    EXPECT_EQ(prkdf->DeleteObject(object.get()), CKR_OK);
    prkdf->Invalidate();
    ASSERT_TRUE(prkdf->ReloadEntries());
    EXPECT_EQ(prkdf->NumEntries(), 0u);
}

TEST_F(P15LifeCycle, AKeyUnwrappedOrImportedOntoTheCardGetsItsEntryAndLeavesNoPlainKey)
{
    emulator->Insert(Reader, MakeCard(Kind::Dynamic));
    Stack s(Kind::Dynamic);
    ASSERT_TRUE(s.ok);
    // A key the card may wrap: generated extractable.
    const CIntrusivePtr<CRsaPrK> key = CRsaPrK::Create(s.card.get());
    const CIntrusivePtr<CRsaPuK> pub = CRsaPuK::Create(s.card.get());
    ASSERT_TRUE(key && pub);
    unsigned char source = 0;
    ASSERT_TRUE(key->NewKeyPairForGenerating(1, 1024, true, source));
    ASSERT_TRUE(pub->GenerateKeyPair(1024, source));
    CBinString wrapped;
    ASSERT_TRUE(key->WrapPrivateKey(source, wrapped));

    CEFPrivateKeysDF* prkdf = s.application->GetPrivateKeysDF();
    ASSERT_TRUE(prkdf->ReloadEntries());
    const unsigned entries = prkdf->NumEntries();
    auto priv = NewPrivateKey();
    ASSERT_EQ(prkdf->UnwrapPrivateKey(priv.get(), wrapped), CKR_OK);
    EXPECT_EQ(prkdf->NumEntries(), entries + 1);
    EXPECT_NE(priv->GetTokenRef_KID(), source);
    CK_ATTRIBUTE modulus = A(CKA_MODULUS, nullptr, 0);
    ASSERT_EQ(priv->GetAttributeValueRef(&modulus, 1), CKR_OK);
    EXPECT_TRUE(CBinString(static_cast<const unsigned char*>(modulus.pValue), modulus.ulValueLen) ==
                pub->mModulus);
    // The plain key never stays in the import buffer, after an unwrap or an import.
    const uint16_t buffer[] = {0xAE09, 0xAE09};
    auto bufferGone = [&]
    {
        unsigned long size = 0;
        const bool gone = s.card->SelectMF() == 0 &&
                          s.card->SelectEF(BlockPath(buffer, 2, 0, 0, BlockPath::All), size) != 0;
        s.card->SelectMF();
        return gone;
    };
    EXPECT_TRUE(bufferGone());
    auto imported = NewPrivateKey(kit::RsaKey(1024));
    ASSERT_EQ(prkdf->ImportPrivateKey(imported.get()), CKR_OK);
    EXPECT_TRUE(bufferGone());
}

TEST_F(P15LifeCycle, SecretKeysNeedRawDesAndGoLikeTheOtherKeys)
{
    static const unsigned char value[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                            13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const CK_KEY_TYPE type = CKK_DES3;
    const CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &True, 1), A(CKA_PRIVATE, &True, 1),
                              A(CKA_KEY_TYPE, &type, sizeof type), A(CKA_ENCRYPT, &True, 1),
                              A(CKA_VALUE, value, sizeof value)};
    for (bool des : {false, true})
    {
        SCOPED_TRACE(des ? "raw DES" : "no raw DES");
        CardEmu::Jc2Options options;
        options.des = des;
        emulator->Insert(Reader, MakeCard(Kind::Dynamic, nullptr, options));
        Stack s(Kind::Dynamic);
        ASSERT_TRUE(s.ok);
        CSecretKey key(0, CKK_DES3);
        ASSERT_EQ(key.SetAttributeValue(t, 5, false, false), CKR_OK);
        CEFSecretKeysDF* skdf = s.application->GetSecretKeysDF();
        if (!des)
        {
            EXPECT_EQ(skdf->ImportSecretKey(&key), CKR_FUNCTION_NOT_SUPPORTED);
            EXPECT_EQ(skdf->DeleteSecretKey(&key), CKR_FUNCTION_NOT_SUPPORTED);
            emulator->Remove(Reader);
            continue;
        }
        ASSERT_TRUE(skdf->ReloadEntries());
        const unsigned entries = skdf->NumEntries();
        ASSERT_EQ(skdf->ImportSecretKey(&key), CKR_OK);
        EXPECT_EQ(skdf->NumEntries(), entries + 1);
        const std::string label = "des key";
        const CK_ATTRIBUTE rename = A(CKA_LABEL, label.data(), label.size());
        ASSERT_EQ(key.SetAttributeValue(&rename, 1, false, false), CKR_OK);
        EXPECT_EQ(skdf->UpdateSecretKey(&key, &rename, 1), CKR_OK);
        EXPECT_EQ(skdf->DeleteSecretKey(&key), CKR_OK);
        skdf->Invalidate();
        ASSERT_TRUE(skdf->ReloadEntries());
        EXPECT_EQ(skdf->NumEntries(), entries);
        emulator->Remove(Reader);
    }
}

// The left-file clean-up takes an object file that no directory names; one that only the secret-key
// directory names stays, and so does every file while a directory reads as a cut write left it.
TEST_F(P15LifeCycle, TheLeftFileCleanUpSparesWhatAnyDirectoryNamesAndWaitsForACutToGo)
{
    const struct
    {
        const char* name;
        bool namedBySkdf;
        bool cdfCut;
        bool stays;
    } rows[] = {
        {"named by nothing", false, false, false},
        {"named by a secret key's entry", true, false, true},
        {"named by nothing, the CDF cut", false, true, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> image;
        const auto card = MakeCard(Kind::Dynamic, &image);
        const std::set<unsigned short> files = ObjectFiles(*card);
        ASSERT_FALSE(files.empty());
        // Beside the last file named: where a deletion cut after its entry leaves one.
        const unsigned short left = static_cast<unsigned short>(*files.rbegin() + 1);
        CardEmu::File& df = const_cast<CardEmu::File&>(*FindDf(card->Fs().Mf(), 0x4302));
        card->Fs().AddEf(df, left, CardEmu::Bytes(40, 0x5A));
        if (row.cdfCut)
        {
            // An element of no entry's kind in front of the entries.
            CardEmu::Bytes& cdf = image->Ef(CardEmu::Pkcs15::kCdf).data();
            cdf.insert(cdf.begin(), {0x02, 0x01, 0x00});
        }
        emulator->Insert(Reader, card);
        {
            Stack s(Kind::Dynamic);
            ASSERT_TRUE(s.ok);
            if (row.namedBySkdf)
            {
                CEFSecretKeysDF* skdf = s.application->GetSecretKeysDF();
                ASSERT_TRUE(skdf->ReloadEntries());
                auto* entry = new CSKEntry(s.card.get(), CBinString());
                entry->SetID(CDerString(CBinString("\x04\x01\x33")));
                TarskCard::BlockPath path;
                path.fids[0] = TarskCard::BlockPath::CurrentDF;
                path.fids[1] = 0x4302;
                path.fids[2] = left;
                path.count = 3;
                path.offset = 0;
                path.length = 40;
                entry->SetPath(path);
                ASSERT_EQ(skdf->AddEntryAndUpdate(entry), CKR_OK);
            }
            EXPECT_EQ(s.application->RemoveObjectFilesWithoutEntry(), !row.cdfCut);
        }
        EXPECT_EQ(ObjectFiles(*card).count(left) != 0, row.stays);
        for (unsigned short fid : files)
            EXPECT_TRUE(ObjectFiles(*card).count(fid) != 0) << std::hex << fid;
        emulator->Remove(Reader);
    }
}

// A data object's value is as long as its entry says, and on a card that keeps a file per value as
// long as that file: an entry that a cut joined from two may claim less.
TEST_F(P15LifeCycle, ADataObjectValueIsReadWholeOrNotAtAll)
{
    const struct
    {
        uint64_t length;
        bool ownFile;
        CK_RV expected;
    } rows[] = {
        {248, true, CKR_OK},
        {76, true, CKR_DEVICE_ERROR},
        {300, true, CKR_DEVICE_ERROR},
        {76, false, CKR_OK}, // a part of a file that holds other values too
    };
    const auto card = MakeCard(Kind::Dynamic);
    const unsigned short fid = static_cast<unsigned short>(*ObjectFiles(*card).rbegin() + 1);
    CardEmu::File& df = const_cast<CardEmu::File&>(*FindDf(card->Fs().Mf(), 0x4302));
    card->Fs().AddEf(df, fid, CardEmu::Bytes(248, 0x5A));
    emulator->Insert(Reader, card);
    Stack s(Kind::Dynamic);
    ASSERT_TRUE(s.ok);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.length) + (row.ownFile ? " of its own file" : " of a shared file"));
        TarskCard::BlockPath path;
        path.fids[0] = TarskCard::BlockPath::CurrentDF;
        path.fids[1] = 0x4302;
        path.fids[2] = fid;
        path.count = 3;
        path.offset = 0;
        path.length = row.length;
        CDataObject value;
        EXPECT_EQ(value.ReadBinary(s.card.get(), path, row.ownFile), row.expected);
        if (row.expected == CKR_OK)
        {
            EXPECT_EQ(value.Encode().Length(), row.length);
        }
    }
}

} // namespace p15lifecycle_test
