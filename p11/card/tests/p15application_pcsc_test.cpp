// The PKCS#15 application through pcscd and vpcd's virtual reader: the token library's card object
// reads the emulator's PKCS#15 card image and lists its directory entries, and a directory read
// again costs the card nothing.
#include "CardTestSupport.h"
#include "P15AppTestSupport.h"
#include "PcscCardTest.h"
#include "SmartcardLock.h"

using namespace cardtest;
using namespace p15apptest;

namespace
{
class P15ApplicationThroughPcscd : public PcscCardTest
{
  protected:
    void Prepare() override { RegisterTestFamily(); }
    void TearDown() override
    {
        app.reset();
        PcscCardTest::TearDown();
    }

    // The image in the first reader, connected once pcscd and the monitor agree, and the
    // application selected.
    void Connect(const Pkcs15::Description& description)
    {
        image = Pkcs15::MakeCard(description);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, image));
        ASSERT_EQ(RequestUntil(0), 0u);
        app = std::make_unique<CP15Application>(card);
        TarskCard::CSmartcardLock lock(card, false, true, false, nullptr);
        ASSERT_TRUE(lock.OK());
        ASSERT_EQ(app->SelectApplication(), 0u);
    }

    std::shared_ptr<Pkcs15::Pkcs15Card> image;
    std::unique_ptr<CP15Application> app;
};

TEST_F(P15ApplicationThroughPcscd, ReadsTheCardImageAndListsItsDirectoryEntries)
{
    ASSERT_NO_FATAL_FAILURE(Connect(Pkcs15::Demo()));
    ASSERT_NO_FATAL_FAILURE(ExpectImageEntries(*app, *image));
    CBinString value;
    ASSERT_TRUE(app->ReadValue(app->GetCertificatesDF()->GetEntryAtIndex(0)->GetPath(), value));
    EXPECT_EQ(BytesOf(value), image->Describe().certificates[0].der);
    ASSERT_TRUE(app->ReadValue(app->GetPublicKeysDF()->GetEntryAtIndex(0)->GetPath(), value));
    EXPECT_EQ(BytesOf(value), image->Describe().keys[0].key.publicKey);
}

TEST_F(P15ApplicationThroughPcscd, ADirectoryReadAgainCostsTheCardNothing)
{
    Pkcs15::Description d = Pkcs15::Demo();
    d.certificates.push_back(d.certificates[0]); // a CDF of more than one block
    ASSERT_NO_FATAL_FAILURE(Connect(d));
    const std::size_t n = image->Written(0x4404).size();
    ASSERT_GT(n, 254u);

    TarskCard::CSmartcardLock lock(card, false, true, false, nullptr);
    ASSERT_TRUE(lock.OK());
    image->ClearCounts();
    ASSERT_TRUE(app->GetCertificatesDF()->ReloadEntries());
    EXPECT_EQ(image->Count(0xA4), 1u);
    EXPECT_EQ(image->CountSelects(0x4404), 1u);
    EXPECT_EQ(image->Count(0xB0), (n + 253) / 254);
    EXPECT_EQ(image->Count(), 1 + (n + 253) / 254);
    EXPECT_EQ(app->GetCertificatesDF()->NumEntries(), 2u);

    image->ClearCounts();
    ASSERT_TRUE(app->GetCertificatesDF()->ReloadEntries());
    ASSERT_TRUE(app->LoadDirectory(app->GetCertificatesDF()));
    EXPECT_EQ(image->Count(), 0u);
}
} // namespace
