// A card object for the first virtual reader, through pcscd and vpcd, with the
// card manager of every reader and its monitor thread.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "MultiSmartcardManager.h"
#include "PcscTestSupport.h"
#include "Prynn23Smartcard.h"
#include "SCardStatic.h"
#include "cardemu/bench/PcscBenchTest.h"

namespace cardtest
{
class PcscCardTest : public CardEmu::Bench::PcscBenchTest
{
  protected:
    // Registries and transport links, before the card object is made.
    virtual void Prepare() {}
    // After the card managers are gone.
    virtual void Restore() {}

    void SetUp() override
    {
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        pcsctest::UsePrivateRegistry();
        // The PC/SC library, bound as C_Initialize binds it.
        ASSERT_NE(CSCardStatic::Initialize(), nullptr);
        Prepare();
        if (HasFatalFailure())
            return;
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
        if (manager)
        {
            manager->Finalize();
            manager.reset();
        }
        Restore();
        CSCardStatic::Finalize();
        PcscBenchTest::TearDown();
    }

    // The result once pcscd and the monitor agree, within a few seconds.
    TarskCard::RV RequestUntil(TarskCard::RV wanted)
    {
        TarskCard::RV rv = 0;
        for (int i = 0; i < 50; ++i)
        {
            rv = card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true);
            if (rv == wanted)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return rv;
    }

    std::unique_ptr<Prynn23Card::CMultiSmartcardManager> manager;
    unsigned long index = ~0UL;
    Prynn23Card::CPrynn23Smartcard* card = nullptr;
};
} // namespace cardtest
