// The demo token written by another process (OpenSC's pkcs11-tool through the same pcscd) or by
// another slot of this process, while this process has the token's objects loaded. This process's
// next write goes onto what the card holds, and its next session shows the card's objects: a fresh
// process then lists every object with its value, and no key stays on the card without its entry.
#include "DemoTokenToolTest.h"
#include "ModuleTestSupport.h"
#include "ToolTestSupport.h"
#include "cardemu/Jc1Applet.h"
#include "cardemu/Jc2Applet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{
using Objects = std::set<std::string>;
using tooltest::RunPkcs11Tool;

constexpr CK_SLOT_ID ReaderSlot = 0xCD01;
CK_UTF8CHAR userPin[] = {'1', '2', '3', '4'};
const std::string MineValue = "written by this process";
const std::string TheirValue = "written by another process";

std::string HexOf(const std::vector<unsigned char>& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char b : bytes)
    {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// What `pkcs11-tool -O` lists: "data:<label>", "cert:<id>", "pub:<id>", "priv:<id>".
Objects Listed(const std::string& output)
{
    Objects out;
    std::istringstream lines(output);
    std::string line, kind;
    while (std::getline(lines, line))
    {
        if (line.rfind("Data object", 0) == 0)
            kind = "data";
        else if (line.rfind("Certificate Object", 0) == 0)
            kind = "cert";
        else if (line.rfind("Public Key Object", 0) == 0)
            kind = "pub";
        else if (line.rfind("Private Key Object", 0) == 0)
            kind = "priv";
        else if (kind == "data" && line.find("label:") != std::string::npos)
        {
            const size_t open = line.find('\'');
            const size_t close = line.rfind('\'');
            if (open != std::string::npos && close > open)
                out.insert("data:" + line.substr(open + 1, close - open - 1));
            kind.clear();
        }
        else if (!kind.empty() && kind != "data" && line.find("ID:") != std::string::npos)
        {
            std::istringstream words(line.substr(line.find("ID:") + 3));
            std::string id;
            words >> id;
            out.insert(kind + ":" + id);
            kind.clear();
        }
    }
    return out;
}

std::string Describe(const Objects& objects)
{
    std::string out;
    for (const std::string& o : objects)
        out += o + " ";
    return out;
}

// This process: the module loaded in it, called through its function list.
class Client
{
  public:
    explicit Client(CK_FUNCTION_LIST_PTR functions) : f(functions) {}

    CK_SESSION_HANDLE Open(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        return session;
    }

    std::vector<unsigned char> Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        std::vector<unsigned char> value(a.ulValueLen);
        a.pValue = value.data();
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
            return {};
        return value;
    }

    // The session's objects of the four classes, each data object's value by its label, and each
    // object's handle by what it is listed as.
    Objects List(CK_SESSION_HANDLE session, std::map<std::string, std::string>* values = nullptr,
                 std::map<std::string, CK_OBJECT_HANDLE>* handles = nullptr)
    {
        Objects out;
        EXPECT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found(256);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(session, found.data(), found.size(), &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i)
        {
            CK_OBJECT_CLASS objectClass = 0;
            CK_ATTRIBUTE a{CKA_CLASS, &objectClass, sizeof objectClass};
            EXPECT_EQ(f->C_GetAttributeValue(session, found[i], &a, 1), CKR_OK);
            const std::vector<unsigned char> label = Attribute(session, found[i], CKA_LABEL);
            const std::string id = HexOf(Attribute(session, found[i], CKA_ID));
            if (objectClass == CKO_DATA)
            {
                const std::string name(label.begin(), label.end());
                out.insert("data:" + name);
                if (values)
                {
                    const std::vector<unsigned char> value = Attribute(session, found[i], CKA_VALUE);
                    (*values)[name] = std::string(value.begin(), value.end());
                }
            }
            else if (objectClass == CKO_CERTIFICATE)
                out.insert("cert:" + id);
            else if (objectClass == CKO_PUBLIC_KEY)
                out.insert("pub:" + id);
            else if (objectClass == CKO_PRIVATE_KEY)
                out.insert("priv:" + id);
            if (handles)
            {
                const std::string name = objectClass == CKO_DATA
                                             ? "data:" + std::string(label.begin(), label.end())
                                         : objectClass == CKO_CERTIFICATE ? "cert:" + id
                                         : objectClass == CKO_PUBLIC_KEY  ? "pub:" + id
                                         : objectClass == CKO_PRIVATE_KEY ? "priv:" + id
                                                                          : std::string();
                if (!name.empty())
                    (*handles)[name] = found[i];
            }
        }
        return out;
    }

    // Initialised, a session on the reader's slot logged in as the user, its objects loaded.
    void Start(CK_SESSION_HANDLE& session, Objects& objects, std::map<std::string, std::string>& values)
    {
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        session = Open(ReaderSlot);
        ASSERT_EQ(f->C_Login(session, CKU_USER, userPin, sizeof userPin), CKR_OK);
        objects = List(session, &values);
    }

    CK_RV WriteData(CK_SESSION_HANDLE session, const std::string& label, const std::string& value)
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &no, sizeof no},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        return f->C_CreateObject(session, t, std::size(t), &object);
    }

    // A new value for the data object of that label, as the session finds it.
    CK_RV SetDataValue(CK_SESSION_HANDLE session, const std::string& label, const std::string& value)
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &data, sizeof data},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(session, find, std::size(find)) != CKR_OK)
            return CKR_GENERAL_ERROR;
        f->C_FindObjects(session, &object, 1, &n);
        f->C_FindObjectsFinal(session);
        if (n != 1)
            return CKR_OBJECT_HANDLE_INVALID;
        CK_ATTRIBUTE t{CKA_VALUE, const_cast<char*>(value.data()), value.size()};
        return f->C_SetAttributeValue(session, object, &t, 1);
    }

    CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, unsigned char id)
    {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_ID, &id, 1},
                              {CKA_VERIFY, &yes, sizeof yes}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_ID, &id, 1},
                               {CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        return f->C_GenerateKeyPair(session, &mechanism, pub, std::size(pub), priv, std::size(priv), &hPub,
                                    &hPriv);
    }

    // The session's object of the class and one-byte id; 0 when there is none.
    CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, unsigned char id)
    {
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(session, find, std::size(find)) != CKR_OK)
            return 0;
        f->C_FindObjects(session, &object, 1, &n);
        f->C_FindObjectsFinal(session);
        return n == 1 ? object : 0;
    }

    // A signature by the key with the mechanism (SHA-256 PKCS #1 v1.5 by default; PSS signs a
    // SHA-256 hash; raw RSA a block of a 1024-bit key): the first answer that is not CKR_OK, of
    // C_SignInit or C_Sign.
    CK_RV Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type = CKM_SHA256_RSA_PKCS)
    {
        CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
        CK_MECHANISM mechanism{type, nullptr, 0};
        std::vector<CK_BYTE> data = {'m', 'e', 's', 's', 'a', 'g', 'e'};
        if (type == CKM_RSA_PKCS_PSS)
        {
            mechanism.pParameter = &pss;
            mechanism.ulParameterLen = sizeof pss;
            data.assign(32, 0x5A);
        }
        else if (type == CKM_RSA_X_509)
        {
            data.assign(128, 0x5A);
            data[0] = 0x00;
        }
        CK_RV rv = f->C_SignInit(session, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return f->C_Sign(session, data.data(), data.size(), signature, &length);
    }

    CK_FUNCTION_LIST_PTR f;
};

class OtherWriters : public tooltest::DemoTokenTest
{
  protected:
    void SetUp() override
    {
        DemoTokenTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(module.list);
        std::ofstream(Path("theirs.bin")) << TheirValue;
    }

    // A fresh demo token in the first reader; applet gets its applet (for the keys it holds).
    void FreshToken(std::shared_ptr<CardEmu::Jc2Applet>* applet)
    {
        RemoveCard(0);
        token = CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                      CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(), false,
                                      applet);
        InsertCard(0, token);
    }

    // pkcs11-tool logged in with the user PIN: another process; its exit status must be 0.
    std::string Tool(const std::string& arguments)
    {
        int status = 0;
        const std::string output = RunPkcs11Tool("--login --pin 1234 " + arguments, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments << ":\n" << output;
        return output;
    }

    // A data object's value as a fresh process reads it.
    std::string ReadData(const std::string& label)
    {
        const std::string out = Path("read.bin");
        std::remove(out.c_str());
        Tool("--read-object --type data --label " + label + " -o " + out);
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // What a fresh process sees: every object expected, every data value as written.
    void ExpectCardHolds(const Objects& expected, const std::map<std::string, std::string>& values)
    {
        EXPECT_EQ(Describe(Listed(Tool("-O"))), Describe(expected)) << "a fresh process's list";
        for (const auto& [label, value] : values)
            EXPECT_EQ(ReadData(label), value) << label;
    }

    // A certificate's value as a fresh process reads it.
    std::vector<unsigned char> ReadCertificate(const std::string& id)
    {
        const std::string out = Path("read.crt");
        std::remove(out.c_str());
        Tool("--read-object --type cert --id " + id + " -o " + out);
        std::ifstream in(out, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>());
    }

    std::string Path(const std::string& name) const { return home->Dir() + "/" + name; }

    // A fresh demo token and this process's logged-in session on it, with what it lists.
    struct Started
    {
        explicit Started(CK_FUNCTION_LIST_PTR functions) : client(functions) {}
        std::shared_ptr<CardEmu::Jc2Applet> applet;
        Client client;
        CK_SESSION_HANDLE session = 0;
        std::map<std::string, std::string> values;
        Objects expected;
    };
    void StartOnFreshToken(Started& run)
    {
        ASSERT_NO_FATAL_FAILURE(FreshToken(&run.applet));
        ASSERT_NO_FATAL_FAILURE(run.client.Start(run.session, run.expected, run.values));
    }

    moduletest::Module module;
};

struct OtherWrite
{
    const char* name;
    const char* arguments;
    std::function<void(Objects&, std::map<std::string, std::string>&)> expect;
};

struct OwnStep
{
    const char* name;
    // Runs in the session that listed the objects before.
    std::function<void(Client&, CK_SESSION_HANDLE)> run;
    std::function<void(Objects&, std::map<std::string, std::string>&)> expect;
};

TEST_F(OtherWriters, ThisProcessWritesOntoAndShowsWhatAnotherProcessChanged)
{
    const OtherWrite others[] = {
        {"another process adds a data object", "--write-object {dir}/theirs.bin --type data --label B-obj",
         [](Objects& o, std::map<std::string, std::string>& v)
         {
             o.insert("data:B-obj");
             v["B-obj"] = TheirValue;
         }},
        {"another process generates a key pair", "--keypairgen --key-type rsa:1024 --id b1 --label b1",
         [](Objects& o, std::map<std::string, std::string>&)
         {
             o.insert("pub:b1");
             o.insert("priv:b1");
         }},
        {"another process deletes Greeting", "--delete-object --type data --label Greeting",
         [](Objects& o, std::map<std::string, std::string>& v)
         {
             o.erase("data:Greeting");
             v.erase("Greeting");
         }},
    };
    const OwnStep steps[] = {
        {"then this process writes a data object",
         [](Client& client, CK_SESSION_HANDLE session)
         { EXPECT_EQ(client.WriteData(session, "A-obj", MineValue), CKR_OK); },
         [](Objects& o, std::map<std::string, std::string>& v)
         {
             o.insert("data:A-obj");
             v["A-obj"] = MineValue;
         }},
        {"then this process generates a key pair",
         [](Client& client, CK_SESSION_HANDLE session)
         { EXPECT_EQ(client.GenerateKeyPair(session, 0xa1), CKR_OK); },
         [](Objects& o, std::map<std::string, std::string>&)
         {
             o.insert("pub:a1");
             o.insert("priv:a1");
         }},
        {"then this process opens a new session", [](Client&, CK_SESSION_HANDLE) {},
         [](Objects&, std::map<std::string, std::string>&) {}},
    };
    for (const OtherWrite& other : others)
    {
        for (const OwnStep& step : steps)
        {
            SCOPED_TRACE(std::string(other.name) + ", " + step.name);
            Started run(module.list);
            ASSERT_NO_FATAL_FAILURE(StartOnFreshToken(run));
            auto& [applet, client, session, values, expected] = run;
            ASSERT_TRUE(expected.count("data:Greeting") && expected.count("priv:45")) << Describe(expected);

            std::string command = other.arguments;
            const size_t dir = command.find("{dir}");
            if (dir != std::string::npos)
                command.replace(dir, 5, home->Dir());
            Tool(command);
            other.expect(expected, values);

            step.run(client, session);
            step.expect(expected, values);
            // This process's next session shows the card's objects.
            std::map<std::string, std::string> seen;
            EXPECT_EQ(Describe(client.List(client.Open(ReaderSlot), &seen)), Describe(expected))
                << "this process's new session";
            for (const auto& [label, value] : values)
                EXPECT_EQ(seen[label], value) << "this process reads " << label;
            EXPECT_EQ(client.f->C_Finalize(nullptr), CKR_OK);

            ExpectCardHolds(expected, values);
            // Every key pair the applet holds has its entry.
            const size_t keys = applet->Crypto().RsaKeyRefs().size();
            size_t listed = 0;
            for (const std::string& o : expected)
                listed += o.rfind("priv:", 0) == 0 ? 1 : 0;
            EXPECT_EQ(keys, listed) << "keys on the card";
        }
    }
}

// Another process writes while the card refuses every write into the AODF, where the token's change
// stamp lives: what it answers, this process's next session and a fresh process all show the same
// objects (a write whose stamp did not move would stay hidden from every process that listed before).
TEST_F(OtherWriters, AWriteTheCardRefusedTheChangeStampOfIsSeenByNoneOrAll)
{
    const struct
    {
        const char* name;
        const char* arguments;
        std::function<void(Objects&)> expect;
    } writes[] = {
        {"a data object", "--write-object {dir}/theirs.bin --type data --label B-obj",
         [](Objects& o) { o.insert("data:B-obj"); }},
        {"a key pair", "--keypairgen --key-type rsa:1024 --id b1 --label b1",
         [](Objects& o)
         {
             o.insert("pub:b1");
             o.insert("priv:b1");
         }},
        {"a deletion", "--delete-object --type data --label Greeting",
         [](Objects& o) { o.erase("data:Greeting"); }},
        {"a certificate", "--write-object {dir}/theirs.crt --type cert --id b2 --label b2",
         [](Objects& o) { o.insert("cert:b2"); }},
        {"an imported key", "--write-object {dir}/theirs.key --type privkey --id b3 --label b3",
         [](Objects& o) { o.insert("priv:b3"); }},
    };
    int status = 0;
    tooltest::RunCommand("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=Theirs -days 30 -keyout " +
                             Path("theirs.pem") + " -outform DER -out " + Path("theirs.crt") +
                             " && openssl pkey -in " + Path("theirs.pem") + " -outform DER -out " +
                             Path("theirs.key") + " 2>&1",
                         status);
    ASSERT_EQ(status, 0);
    for (const auto& write : writes)
    {
        SCOPED_TRACE(write.name);
        Started run(module.list);
        ASSERT_NO_FATAL_FAILURE(StartOnFreshToken(run));
        auto refusing = std::make_shared<std::atomic<bool>>(false);
        token->AddCommand(0x00, 0xFF, 0xD6,
                          [refusing](CardEmu::CommandContext& ctx) -> std::optional<CardEmu::Response>
                          {
                              const CardEmu::File* ef = ctx.channel.currentEf;
                              const bool aodf =
                                  ctx.apdu.p1 == 0x98 || (ctx.apdu.p1 < 0x80 && ef && ef->fid() == 0x4408);
                              if (*refusing && aodf)
                                  return CardEmu::Response(0x6581);
                              return std::nullopt;
                          });
        std::string command = write.arguments;
        const size_t dir = command.find("{dir}");
        if (dir != std::string::npos)
            command.replace(dir, 5, home->Dir());
        *refusing = true;
        const std::string output = RunPkcs11Tool("--login --pin 1234 " + command, status);
        *refusing = false;
        const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        Objects expected = run.expected;
        if (succeeded)
            write.expect(expected);
        const Objects fresh = Listed(Tool("-O"));
        EXPECT_EQ(Describe(fresh), Describe(expected)) << "what the other process answered:\n" << output;
        EXPECT_EQ(Describe(run.client.List(run.client.Open(ReaderSlot))), Describe(fresh))
            << "this process's new session";
        EXPECT_EQ(run.client.f->C_Finalize(nullptr), CKR_OK);
    }
}

// This process keeps the session it listed in while another process creates and deletes objects:
// its next search lists what the card holds, the value of an object the other process deleted
// answers CKR_OBJECT_HANDLE_INVALID (never the value it had), whether the value or the search comes
// first, and the objects still on the card keep their handles.
TEST_F(OtherWriters, AnOpenSessionFollowsAnotherProcessAtItsNextSearchOrValue)
{
    const struct
    {
        const char* name;
        std::vector<const char*> arguments;
        const char* deleted; // as listed
        std::function<void(Objects&)> expect;
    } writes[] = {
        {"a data object made and Greeting deleted",
         {"--write-object {dir}/theirs.bin --type data --label B-obj",
          "--delete-object --type data --label Greeting"},
         "data:Greeting",
         [](Objects& o)
         {
             o.insert("data:B-obj");
             o.erase("data:Greeting");
         }},
        {"a key pair made and the certificate deleted",
         {"--keypairgen --key-type rsa:1024 --id b1 --label b1", "--delete-object --type cert --id 45"},
         "cert:45",
         [](Objects& o)
         {
             o.insert("pub:b1");
             o.insert("priv:b1");
             o.erase("cert:45");
         }},
    };
    for (const auto& write : writes)
    {
        for (const bool valueFirst : {true, false})
        {
            SCOPED_TRACE(std::string(write.name) +
                         (valueFirst ? ", its value asked first" : ", a search first"));
            Started run(module.list);
            ASSERT_NO_FATAL_FAILURE(StartOnFreshToken(run));
            auto& [applet, client, session, values, expected] = run;
            std::map<std::string, CK_OBJECT_HANDLE> before;
            client.List(session, nullptr, &before);
            ASSERT_TRUE(before.count(write.deleted)) << Describe(expected);
            const CK_OBJECT_HANDLE deleted = before[write.deleted];
            ASSERT_FALSE(client.Attribute(session, deleted, CKA_VALUE).empty()) << "the value, held";

            for (const char* arguments : write.arguments)
            {
                std::string command = arguments;
                const size_t dir = command.find("{dir}");
                if (dir != std::string::npos)
                    command.replace(dir, 5, home->Dir());
                Tool(command);
            }
            write.expect(expected);

            std::vector<unsigned char> room(4096);
            CK_ATTRIBUTE value{CKA_VALUE, room.data(), room.size()};
            if (valueFirst)
            {
                EXPECT_EQ(client.f->C_GetAttributeValue(session, deleted, &value, 1),
                          CKR_OBJECT_HANDLE_INVALID);
            }
            std::map<std::string, std::string> seen;
            std::map<std::string, CK_OBJECT_HANDLE> after;
            EXPECT_EQ(Describe(client.List(session, &seen, &after)), Describe(expected))
                << "the same session";
            EXPECT_EQ(client.f->C_GetAttributeValue(session, deleted, &value, 1), CKR_OBJECT_HANDLE_INVALID);
            if (expected.count("data:B-obj"))
            {
                EXPECT_EQ(seen["B-obj"], TheirValue);
            }
            for (const auto& [name, handle] : before)
            {
                if (after.count(name))
                {
                    EXPECT_EQ(after[name], handle) << name << " keeps its handle";
                }
            }
            EXPECT_EQ(client.f->C_Finalize(nullptr), CKR_OK);
            EXPECT_EQ(Describe(Listed(Tool("-O"))), Describe(expected)) << "a fresh process's list";
        }
    }
}

// Another program rewrites the certificate's file and leaves its entry and the change stamp as they
// were (as a card restored from an image shows): once the card was taken out and put back, this
// process, which held the old value, and a new process, which had it from the certificate cache,
// read the card's certificate.
TEST_F(OtherWriters, ACertificateRewrittenUnderTheSameStampIsTheCardsOnceTheCardWasPutBack)
{
    Started run(module.list);
    ASSERT_NO_FATAL_FAILURE(StartOnFreshToken(run));
    auto& [applet, client, session, values, expected] = run;
    // A write of this library: the card shows a stamp of its own, under which the cache answers.
    ASSERT_EQ(client.WriteData(session, "A-obj", MineValue), CKR_OK);
    const std::vector<unsigned char> old = token->Describe().certificates.at(0).der;
    ASSERT_EQ(client.Attribute(session, client.Find(session, CKO_CERTIFICATE, 0x45), CKA_VALUE), old);
    ASSERT_EQ(ReadCertificate("45"), old) << "a new process before the rewrite";

    std::vector<unsigned char> rewritten = old;
    rewritten.back() ^= 0x5A;
    {
        auto lock = token->Lock();
        const CardEmu::Pkcs15::Placement& place = token->CertificateValue(0);
        CardEmu::File& ef = *applet->Maker()->Df().Child(place.df)->Child(place.fid);
        ASSERT_GE(ef.data().size(), place.offset + rewritten.size());
        std::copy(rewritten.begin(), rewritten.end(),
                  ef.data().begin() + static_cast<std::ptrdiff_t>(place.offset));
    }
    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));

    // As an application that was told of the card's return looks at it: once the module's reader
    // monitor has seen it back.
    CK_TOKEN_INFO info;
    CK_RV back = CKR_TOKEN_NOT_PRESENT;
    for (int i = 0; i < 200 && back != CKR_OK; ++i)
    {
        back = client.f->C_GetTokenInfo(ReaderSlot, &info);
        if (back != CKR_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(back, CKR_OK);
    const CK_SESSION_HANDLE again = client.Open(ReaderSlot);
    EXPECT_EQ(client.Attribute(again, client.Find(again, CKO_CERTIFICATE, 0x45), CKA_VALUE), rewritten)
        << "this process";
    EXPECT_EQ(client.f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(ReadCertificate("45"), rewritten) << "a new process";
}

// Two cards that carry the same token serial number and the same stamp of this library, one the
// copy of the other with another certificate file (an image restored onto another card): the value
// noted for the first card is not taken for the second.
TEST_F(OtherWriters, AValueNotedForOneCardIsNotTakenForAnotherWithTheSameTokenSerial)
{
    const auto make = [this](const CardEmu::Bytes& cardSerial, const CardEmu::Pkcs15::Description* copied)
    {
        CardEmu::Jc2Options options;
        options.serial = cardSerial;
        return CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                     CardEmu::FromHex(DUNVALE_HOST_STATEMENT), options, false, nullptr, 1024,
                                     [copied](CardEmu::Pkcs15::Description& d)
                                     {
                                         for (CardEmu::Pkcs15::Pin& pin : d.pins)
                                             if (pin.so)
                                                 pin.lastChange = "20261201101010.471147Z";
                                         if (!copied)
                                             return;
                                         d.keys = copied->keys;
                                         d.certificates = copied->certificates;
                                         d.certificates.at(0).der.back() ^= 0x5A;
                                     });
    };
    RemoveCard(0);
    const auto first = make({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01}, nullptr);
    InsertCard(0, first);
    const std::vector<unsigned char> old = first->Describe().certificates.at(0).der;
    ASSERT_EQ(ReadCertificate("45"), old);
    ASSERT_EQ(ReadCertificate("45"), old) << "through the cache";

    ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    token = make({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x02}, &first->Describe());
    ASSERT_NE(token->Describe().certificates.at(0).der, old);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    EXPECT_EQ(ReadCertificate("45"), token->Describe().certificates.at(0).der);
}

TEST_F(OtherWriters, ACreatedSlotAndItsReadersSlotWriteTheSameCard)
{
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    ASSERT_NO_FATAL_FAILURE(FreshToken(&applet));
    Client client(module.list);
    ASSERT_EQ(client.f->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_BYTE> reader = {'x', 'x', 'x', 'x'};
    reader.insert(reader.end(), ReaderName(0).begin(), ReaderName(0).end());
    reader.push_back(0);
    CK_SLOT_ID created = 0;
    ASSERT_EQ(module.Extended()->C_CreateSlot(reader.data(), &created), CKR_OK);

    const CK_SESSION_HANDLE own = client.Open(ReaderSlot);
    ASSERT_EQ(client.f->C_Login(own, CKU_USER, userPin, sizeof userPin), CKR_OK);
    const CK_SESSION_HANDLE other = client.Open(created);
    std::map<std::string, std::string> values;
    Objects expected = client.List(own, &values);
    EXPECT_EQ(Describe(client.List(other)), Describe(expected));

    ASSERT_EQ(client.WriteData(own, "R-obj", MineValue), CKR_OK);
    ASSERT_EQ(client.WriteData(other, "C-obj", TheirValue), CKR_OK);
    expected.insert("data:R-obj");
    expected.insert("data:C-obj");
    values["R-obj"] = MineValue;
    values["C-obj"] = TheirValue;
    // The created slot gives Greeting a new value of the same length.
    std::string greeting = values["Greeting"];
    ASSERT_FALSE(greeting.empty());
    greeting[0] = greeting[0] == 'X' ? 'Y' : 'X';
    ASSERT_EQ(client.SetDataValue(other, "Greeting", greeting), CKR_OK);
    values["Greeting"] = greeting;
    // Each slot's next session shows what the other wrote.
    std::map<std::string, std::string> seen;
    EXPECT_EQ(Describe(client.List(client.Open(ReaderSlot), &seen)), Describe(expected));
    EXPECT_EQ(seen, values) << "the reader's slot reads the values the created slot wrote";
    EXPECT_EQ(Describe(client.List(client.Open(created))), Describe(expected));
    EXPECT_EQ(client.f->C_Finalize(nullptr), CKR_OK);
    ExpectCardHolds(expected, values);
}

TEST_F(OtherWriters, OnACardWithAFreeSpaceMapNoBlockIsHandedOutTwice)
{
    RemoveCard(0);
    CardEmu::FamilyInput input;
    input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
    input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
    const CardEmu::FamilyCard family = CardEmu::MakeJc1Family24(input);
    InsertCard(0, family.card);

    Client client(module.list);
    CK_SESSION_HANDLE session = 0;
    std::map<std::string, std::string> values;
    Objects expected;
    ASSERT_NO_FATAL_FAILURE(client.Start(session, expected, values));
    // Two values each, one process after the other: the map hands out every block once.
    ASSERT_EQ(client.WriteData(session, "A-one", MineValue), CKR_OK);
    Tool("--write-object " + Path("theirs.bin") + " --type data --label B-one");
    ASSERT_EQ(client.WriteData(session, "A-two", MineValue + " again"), CKR_OK);
    Tool("--write-object " + Path("theirs.bin") + " --type data --label B-two");
    EXPECT_EQ(client.f->C_Finalize(nullptr), CKR_OK);
    for (const char* label : {"A-one", "B-one", "A-two", "B-two"})
        expected.insert(std::string("data:") + label);
    values["A-one"] = MineValue;
    values["A-two"] = MineValue + " again";
    values["B-one"] = TheirValue;
    values["B-two"] = TheirValue;
    ExpectCardHolds(expected, values);
}

// This process keeps its session and c1's handles; another process deletes c1's pair and generates
// a new one, which the applet puts at c1's key reference: under another ID, or under c1's own ID and
// label, whose directory entries then read as c1's did. This process's old handles neither sign with
// the new key, whatever the padding, nor delete it.
TEST_F(OtherWriters, AKeyAnotherProcessReplacedIsNotUsedThroughTheOldHandle)
{
    const struct
    {
        const char* name;
        bool sameId; // the new pair takes c1's ID and label
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {"another ID, SHA256-RSA-PKCS", false, CKM_SHA256_RSA_PKCS},
        {"another ID, RSA-PKCS-PSS", false, CKM_RSA_PKCS_PSS},
        {"another ID, RSA-X-509", false, CKM_RSA_X_509},
        {"the same ID and label, SHA256-RSA-PKCS", true, CKM_SHA256_RSA_PKCS},
        {"the same ID and label, RSA-PKCS-PSS", true, CKM_RSA_PKCS_PSS},
        {"the same ID and label, RSA-X-509", true, CKM_RSA_X_509},
    };
    const std::string generateC1 = "--keypairgen --key-type rsa:1024 --id c1 --label c1";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Started run(module.list);
        ASSERT_NO_FATAL_FAILURE(FreshToken(&run.applet));
        auto& [applet, client, session, values, expected] = run;
        // c1 made as the other process makes its new pair, so that the same ID and label give the
        // same entries.
        Tool(generateC1);
        ASSERT_NO_FATAL_FAILURE(client.Start(session, expected, values));
        const CK_OBJECT_HANDLE c1 = client.Find(session, CKO_PRIVATE_KEY, 0xc1);
        const CK_OBJECT_HANDLE c1Public = client.Find(session, CKO_PUBLIC_KEY, 0xc1);
        ASSERT_NE(c1, 0u);
        ASSERT_NE(c1Public, 0u);
        ASSERT_EQ(client.Sign(session, c1, c.mechanism), CKR_OK);
        const auto before = applet->Crypto().RsaKeyRefs();

        // The public key first: once the private half took the pair's key with it, no process lists
        // the public one.
        Tool("--delete-object --type pubkey --id c1");
        Tool("--delete-object --type privkey --id c1");
        const std::string newId = c.sameId ? "c1" : "c2";
        Tool(c.sameId ? generateC1 : "--keypairgen --key-type rsa:1024 --id c2 --label c2");
        ASSERT_EQ(applet->Crypto().RsaKeyRefs(), before) << "the new pair took another reference than c1's";

        EXPECT_EQ(client.Sign(session, c1, c.mechanism), CKR_KEY_HANDLE_INVALID);
        EXPECT_EQ(client.f->C_DestroyObject(session, c1), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(client.f->C_DestroyObject(session, c1Public), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(client.f->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(applet->Crypto().RsaKeyRefs(), before) << "the new key is gone";
        const std::string message = Path("message");
        std::ofstream(message) << "the new key signs";
        Tool("--sign --id " + newId + " -m SHA256-RSA-PKCS --input-file " + message + " --output-file " +
             Path("new.sig"));
    }
}
} // namespace

namespace
{
// Another process formats the token anew while this process has it open: this process's next
// C_GetTokenInfo shows the label the card now carries.
TEST_F(OtherWriters, ALabelAnotherProcessGaveShowsAtTheNextTokenInfo)
{
    ASSERT_NO_FATAL_FAILURE(FreshToken(nullptr));
    CK_FUNCTION_LIST_PTR f = module.list;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(ReaderSlot, &info), CKR_OK);
    EXPECT_EQ(moduletest::Text(info.label, sizeof info.label), "JC2 Demo Token");
    int status = 0;
    const std::string output = RunPkcs11Tool("--init-token --so-pin 87654321 --label Fresh", status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    ASSERT_EQ(f->C_GetTokenInfo(ReaderSlot, &info), CKR_OK);
    EXPECT_EQ(moduletest::Text(info.label, sizeof info.label), "Fresh");
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}
} // namespace
