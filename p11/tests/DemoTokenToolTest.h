// Outside programs on the built module through pcscd, with the Java Card v2 demo token in the
// first virtual reader: pcsc-lite itself for the module (the private registry), and a HOME of
// the test's own for the certificate cache while the registry stays where it was put.
#pragma once

#include "CertTestHome.h"
#include "PrivateRegistry.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tooltest
{
inline const bool demoTokenRegistry = moduletest::UsePrivateRegistry(nullptr);

class DemoTokenTest : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(demoTokenRegistry);
        PcscBenchTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        const std::string registryHome = std::getenv("DUNVALE_HOME");
        home = std::make_unique<certtest::CHome>();
        setenv("DUNVALE_HOME", registryHome.c_str(), 1);
        token = CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                      CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(), false);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
    }
    void TearDown() override
    {
        PcscBenchTest::TearDown();
        home.reset();
    }

    std::unique_ptr<certtest::CHome> home;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
};
} // namespace tooltest
