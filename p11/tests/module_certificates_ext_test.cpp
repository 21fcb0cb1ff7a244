// The Java Card v2 demo token's certificate, keys and data object as outside
// clients see them through the built module: OpenSC's pkcs11-tool and NSS's
// certutil, with pcscd, vpcd's readers and the card emulator. The certificate
// cache lives in the HOME of the test.
#include "DemoTokenToolTest.h"
#include "ModuleTestSupport.h"
#include "cardemu/Pkcs15Image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string Tool(const std::string& arguments)
{
    return RunCommand(std::string("pkcs11-tool --module '") + DUNVALE_MODULE_PATH + "' " + arguments);
}

using ModuleCertificates = tooltest::DemoTokenTest;

// The second run takes the certificate's record from the cache once the card's value, read whole,
// equals it: it reads no more than the first.
TEST_F(ModuleCertificates, PkcsToolShowsTheKeyPairAndCertificateUnderOneIdAndReadsNoMoreTheSecondTime)
{
    std::string output = Tool("-O");
    const std::string publicLines[] = {
        "Certificate Object; type = X.509 cert\n  label:      Dunvale Test Certificate\n",
        "Public Key Object; RSA 2048 bits\n  label:      Dunvale Test Key\n  ID:         45\n",
        "  label:          'Greeting'\n"};
    for (const std::string& line : publicLines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
    EXPECT_NE(output.find("subject:    DN: O=Dunvale Test, CN=Dunvale Test User\n  ID:         45\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Private Key Object"), std::string::npos) << output;
    const size_t firstReads = token->Count(0xB0);

    token->ClearCounts();
    output = Tool("-O");
    EXPECT_NE(output.find("Certificate Object"), std::string::npos) << output;
    EXPECT_LE(token->Count(0xB0), firstReads);

    output = Tool("--login --pin 1234 -O");
    EXPECT_NE(output.find("Private Key Object; RSA"), std::string::npos) << output;
    EXPECT_NE(output.find("  label:      Dunvale Test Key\n  ID:         45\n  Usage:      decrypt, sign"),
              std::string::npos)
        << output;
}

TEST_F(ModuleCertificates, NssListsTheCertificateUnderTheTokensLabel)
{
    const std::string db = "sql:" + home->Dir() + "/nssdb";
    RunCommand("mkdir -p " + home->Dir() + "/nssdb && certutil -N -d " + db + " --empty-password");
    const std::string added =
        RunCommand("modutil -dbdir " + db + " -add dunvale -libfile '" + DUNVALE_MODULE_PATH + "' -force");
    const std::string listed = RunCommand("certutil -d " + db + " -L -h all");
    EXPECT_NE(listed.find("JC2 Demo Token:Dunvale Test Certificate"), std::string::npos) << added << listed;
}

// One DER element: its identifier, the whole element and its content.
struct Element
{
    unsigned char tag = 0;
    std::string whole;
    std::string content;
};

// The elements of a run of DER (long length forms up to two bytes); parsing stops at an end mark (00)
// or at bytes that do not form an element.
std::vector<Element> Elements(const std::string& der)
{
    std::vector<Element> out;
    size_t at = 0;
    while (at + 2 <= der.size() && der[at] != 0)
    {
        size_t length = static_cast<unsigned char>(der[at + 1]);
        size_t header = 2;
        if (length > 0x80)
        {
            const size_t bytes = length - 0x80;
            if (bytes > 2 || at + 2 + bytes > der.size())
                break;
            length = 0;
            for (size_t i = 0; i < bytes; ++i)
                length = length * 256 + static_cast<unsigned char>(der[at + 2 + i]);
            header += bytes;
        }
        if (at + header + length > der.size())
            break;
        out.push_back({static_cast<unsigned char>(der[at]), der.substr(at, header + length),
                       der.substr(at + header, length)});
        at += header + length;
    }
    return out;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What names a certificate in a directory entry: subject, issuer and serial number (the INTEGER).
struct Names
{
    std::string subject;
    std::string issuer;
    std::string serial;
};

// The certificate's own: tbsCertificate { [0] version, serialNumber, signature, issuer, validity,
// subject, ... }.
Names OfCertificate(const std::string& der)
{
    const std::vector<Element> outer = Elements(der);
    if (outer.empty())
        return {};
    const std::vector<Element> certificate = Elements(outer[0].content);
    if (certificate.empty())
        return {};
    std::vector<Element> tbs = Elements(certificate[0].content);
    if (!tbs.empty() && tbs[0].tag == 0xA0)
        tbs.erase(tbs.begin());
    if (tbs.size() < 5)
        return {};
    return {tbs[4].whole, tbs[2].whole, tbs[0].whole};
}

// The CDF entry's, and the last file identifier of its path: x509Certificate { common, class,
// [1] { SEQUENCE { value Path, subject, [0] { issuer }, serialNumber } } }.
Names OfEntry(const Element& entry, unsigned& fid)
{
    Names names;
    const std::vector<Element> parts = Elements(entry.content);
    if (parts.size() < 3 || parts.back().tag != 0xA1)
        return names;
    const std::vector<Element> typed = Elements(parts.back().content);
    if (typed.empty())
        return names;
    for (const Element& e : Elements(typed[0].content))
    {
        if (e.tag == 0x30 && names.subject.empty() && e.content.size() > 2 && e.content[0] == 0x04)
        {
            // The path: SEQUENCE { OCTET STRING path, ... }.
            const std::vector<Element> path = Elements(e.content);
            if (!path.empty() && path[0].content.size() >= 2)
            {
                const std::string& p = path[0].content;
                fid =
                    static_cast<unsigned char>(p[p.size() - 2]) * 256u + static_cast<unsigned char>(p.back());
            }
            names.subject = "(path)";
        }
        else if (e.tag == 0x30)
            names.subject = e.whole;
        else if (e.tag == 0xA0)
            names.issuer = e.content;
        else if (e.tag == 0x02)
            names.serial = e.whole;
    }
    if (names.subject == "(path)")
        names.subject.clear();
    return names;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char b : bytes)
    {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

// A certificate an application writes, through pkcs11-tool (which passes subject, issuer and the
// serial number DER-encoded) or with a template whose subject, issuer and serial number are not the
// certificate's: its directory entry carries the certificate's own, the serial number as the INTEGER
// it is, and a second listing reads no certificate value from the card.
TEST_F(ModuleCertificates, AWrittenCertificatesEntryNamesItAsTheCertificateDoes)
{
    const std::string dir = home->Dir();
    // Issued by a CA of its own, so that issuer and subject differ, with a 20-byte serial number.
    const std::string made = RunCommand(
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj /CN=Written-CA -days 30 "
        "-out ca.pem && openssl req -new -newkey rsa:1024 -nodes -keyout leaf.key -subj "
        "/O=Dunvale/CN=Written -out leaf.csr && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey "
        "ca.key -set_serial 0x3C0102030405060708090A0B0C0D0E0F10111213 -days 30 -outform DER -out "
        "leaf.der");
    const std::string certificate = ReadFile(dir + "/leaf.der");
    ASSERT_FALSE(certificate.empty()) << made;
    const Names own = OfCertificate(certificate);
    ASSERT_FALSE(own.subject.empty());
    ASSERT_EQ(Hex(own.serial).substr(0, 6), "02143C");

    const struct
    {
        const char* name;
        bool tool;          // pkcs11-tool writes it; else this process, with a template of other names
        std::string serial; // the template's CKA_SERIAL_NUMBER (this process)
    } writers[] = {
        {"pkcs11-tool --write-object", true, ""},
        {"C_CreateObject, other names, the serial number DER-encoded", false, std::string("\x02\x01\x07", 3)},
        {"C_CreateObject, other names, the serial number bare", false, std::string("\x07", 1)},
    };
    auto CdfContents = [this]
    {
        const auto& bytes = token->Ef(CardEmu::Pkcs15::kCdf).data();
        return std::string(bytes.begin(), bytes.end());
    };
    for (const auto& writer : writers)
    {
        SCOPED_TRACE(writer.name);
        token = CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                      CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(), false);
        RemoveCard(0);
        InsertCard(0, token);
        const size_t before = Elements(CdfContents()).size();
        if (writer.tool)
        {
            const std::string output = Tool("--login --pin 1234 --write-object " + dir +
                                            "/leaf.der --type cert --id 47 --label written");
            ASSERT_NE(output.find("Created certificate"), std::string::npos) << output;
        }
        else
        {
            moduletest::Module module;
            CK_FUNCTION_LIST_PTR f = module.list;
            ASSERT_TRUE(f);
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(
                f->C_OpenSession(0xCD01, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                CKR_OK);
            CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
            ASSERT_EQ(f->C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
            CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE x509 = CKC_X_509;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            unsigned char id = 0x47;
            char label[] = "written";
            std::string value = certificate;
            std::string subject = own.issuer; // the issuer's name as the subject
            std::string issuer = own.subject; // and the subject's as the issuer
            std::string serial = writer.serial;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_PRIVATE, &no, sizeof no},
                                {CKA_ID, &id, 1},
                                {CKA_LABEL, label, sizeof label - 1},
                                {CKA_SUBJECT, subject.data(), subject.size()},
                                {CKA_ISSUER, issuer.data(), issuer.size()},
                                {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
                                {CKA_VALUE, value.data(), value.size()}};
            CK_OBJECT_HANDLE object = 0;
            EXPECT_EQ(f->C_CreateObject(session, t, std::size(t), &object), CKR_OK);
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        }
        const std::vector<Element> entries = Elements(CdfContents());
        ASSERT_EQ(entries.size(), before + 1);
        unsigned fid = 0;
        const Names entry = OfEntry(entries.back(), fid);
        EXPECT_EQ(Hex(entry.subject), Hex(own.subject)) << "the entry's subject";
        EXPECT_EQ(Hex(entry.issuer), Hex(own.issuer)) << "the entry's issuer";
        EXPECT_EQ(Hex(entry.serial), Hex(own.serial)) << "the entry's serial number";
        ASSERT_NE(fid, 0u);

        // READ BINARY of the certificate's own file.
        auto reads = std::make_shared<size_t>(0);
        token->AddCommand(0x00, 0x00, 0xB0,
                          [reads, fid](CardEmu::CommandContext& ctx) -> std::optional<CardEmu::Response>
                          {
                              const CardEmu::File* ef = ctx.channel.currentEf;
                              if (ctx.apdu.p1 < 0x80 && ef && ef->fid() == fid)
                                  ++*reads;
                              return std::nullopt;
                          });
        std::string output = Tool("-O");
        EXPECT_NE(output.find("label:      written"), std::string::npos) << output;
        *reads = 0;
        output = Tool("-O");
        EXPECT_NE(output.find("label:      written"), std::string::npos) << output;
        EXPECT_EQ(*reads, 0u) << "a second listing read the certificate";
        // Its value is still the certificate when asked for.
        std::remove((dir + "/read.der").c_str());
        Tool("--read-object --type cert --id 47 -o " + dir + "/read.der");
        EXPECT_EQ(ReadFile(dir + "/read.der"), certificate);
    }
}
} // namespace
