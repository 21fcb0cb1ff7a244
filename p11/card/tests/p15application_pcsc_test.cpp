// The PKCS#15 application through pcscd and vpcd's virtual reader: the token library's card object
// reads the emulator's PKCS#15 card image and lists its directory entries, and a directory read
// again costs the card nothing.
#include <chrono>
#include <thread>

#include "CardTestSupport.h"
#include "MultiSmartcardManager.h"
#include "P15AppTestSupport.h"
#include "SCardStatic.h"
#include "SmartcardLock.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace cardtest;
using namespace p15apptest;

namespace
{
class P15ApplicationThroughPcscd : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        pcsctest::UsePrivateRegistry();
        ASSERT_NE(CSCardStatic::Initialize(), nullptr);
        RegisterTestFamily();
        manager = std::make_unique<Prynn23Card::CMultiSmartcardManager>();
        ASSERT_TRUE(manager->Initialize());
        unsigned long count = 0;
        ASSERT_TRUE(manager->GetReaderCount(count));
        for (unsigned long i = 0; i < count && index == ~0UL; ++i)
        {
            if (manager->GetReaderName(i) == CBinString(ReaderName(0).c_str()))
                index = i;
        }
        ASSERT_NE(index, ~0UL) << "the first virtual reader is in the list";
        card = manager->NewSmartcard(index);
        ASSERT_NE(card, nullptr);
    }
    void TearDown() override
    {
        app.reset();
        if (manager)
        {
            manager->Finalize();
            manager.reset();
        }
        CSCardStatic::Finalize();
        PcscBenchTest::TearDown();
    }

    // The image in the first reader, connected once pcscd and the monitor agree, and the
    // application selected.
    void Connect(const Pkcs15::Description& description)
    {
        image = Pkcs15::MakeCard(description);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, image));
        TarskCard::RV rv = 0;
        for (int i = 0; i < 50; ++i)
        {
            rv = card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true);
            if (rv == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(rv, 0u);
        app = std::make_unique<CP15Application>(card);
        TarskCard::CSmartcardLock lock(card, false, true, false, nullptr);
        ASSERT_TRUE(lock.OK());
        ASSERT_EQ(app->SelectApplication(), 0u);
    }

    std::unique_ptr<Prynn23Card::CMultiSmartcardManager> manager;
    unsigned long index = ~0UL;
    Prynn23Card::CPrynn23Smartcard* card = nullptr;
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
    ASSERT_GT(n, 128u);

    TarskCard::CSmartcardLock lock(card, false, true, false, nullptr);
    ASSERT_TRUE(lock.OK());
    image->ClearCounts();
    ASSERT_TRUE(app->GetCertificatesDF()->ReloadEntries());
    EXPECT_EQ(image->Count(0xA4), 1u);
    EXPECT_EQ(image->CountSelects(0x4404), 1u);
    EXPECT_EQ(image->Count(0xB0), (n + 127) / 128);
    EXPECT_EQ(image->Count(), 1 + (n + 127) / 128);
    EXPECT_EQ(app->GetCertificatesDF()->NumEntries(), 2u);

    image->ClearCounts();
    ASSERT_TRUE(app->GetCertificatesDF()->ReloadEntries());
    ASSERT_TRUE(app->LoadDirectory(app->GetCertificatesDF()));
    EXPECT_EQ(image->Count(), 0u);
}
} // namespace
