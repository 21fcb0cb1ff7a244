// Objects made and deleted on the Java Card v2 demo token by OpenSC's pkcs11-tool through the
// built module, pcscd and vpcd: a certificate and a data object written, an RSA-2048 key pair
// generated on the card whose signature openssl verifies, each deleted again. One-byte IDs
// 00-08 come back changed by the entry conversion, so the IDs here are others.
#include "DemoTokenToolTest.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace
{
using tooltest::RunCommand;
using tooltest::RunPkcs11Tool;

class ObjectsPkcs11Tool : public tooltest::DemoTokenTest
{
  protected:
    // pkcs11-tool logged in with the user PIN; its exit status must be 0.
    std::string Tool(const std::string& arguments)
    {
        int status = 0;
        const std::string output = RunPkcs11Tool("--login --pin 1234 " + arguments, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments << ":\n" << output;
        return output;
    }
    std::string Path(const std::string& name) const { return home->Dir() + "/" + name; }
};

bool Has(const std::string& output, const std::string& text)
{
    return output.find(text) != std::string::npos;
}

TEST_F(ObjectsPkcs11Tool, WritesGeneratesSignsAndDeletesObjectsOnTheCard)
{
    int status = 0;
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Path("c.key") +
                   " -subj /CN=Written -outform DER -out " + Path("c.der") + " 2>/dev/null",
               status);
    ASSERT_EQ(0, status);
    std::ofstream(Path("d.bin")) << "a data object written by pkcs11-tool";
    std::ofstream(Path("in.txt")) << "to be signed";

    Tool("--write-object " + Path("c.der") + " --type cert --id a1 --label t");
    Tool("--write-object " + Path("d.bin") + " --type data --label d1");
    std::string listed = Tool("-O");
    EXPECT_TRUE(Has(listed, "Certificate Object; type = X.509 cert\n  label:      t\n")) << listed;
    EXPECT_TRUE(Has(listed, "ID:         a1")) << listed;
    EXPECT_TRUE(Has(listed, "subject:    DN: CN=Written")) << listed;
    EXPECT_TRUE(Has(listed, "label:          'd1'")) << listed;
    // The demo token's own objects are still there.
    EXPECT_TRUE(Has(listed, "ID:         45")) << listed;

    const std::string generated = Tool("--keypairgen --key-type rsa:2048 --id a2 --label k");
    EXPECT_TRUE(Has(generated, "Key pair generated")) << generated;
    Tool("--sign --id a2 -m SHA256-RSA-PKCS -i " + Path("in.txt") + " -o " + Path("sig"));
    Tool("--read-object --type pubkey --id a2 -o " + Path("pub.der"));
    const std::string verified =
        RunCommand("openssl pkey -pubin -inform DER -in " + Path("pub.der") + " -out " + Path("pub.pem") +
                       " && openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " + Path("sig") +
                       " " + Path("in.txt") + " 2>&1",
                   status);
    EXPECT_EQ(0, status) << verified;
    EXPECT_TRUE(Has(verified, "Verified OK")) << verified;

    // The public key first: once the private half took the pair's key, the public one is not listed.
    Tool("--delete-object --type pubkey --id a2");
    Tool("--delete-object --type privkey --id a2");
    Tool("--delete-object --type cert --id a1");
    Tool("--delete-object --type data --label d1");
    listed = Tool("-O");
    EXPECT_FALSE(Has(listed, "ID:         a1")) << listed;
    EXPECT_FALSE(Has(listed, "ID:         a2")) << listed;
    EXPECT_FALSE(Has(listed, "label:          'd1'")) << listed;
    EXPECT_TRUE(Has(listed, "ID:         45")) << listed;
}
} // namespace
