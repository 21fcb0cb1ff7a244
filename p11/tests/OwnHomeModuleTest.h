// The family fixture with a HOME of the test's own, so that the certificate cache starts empty
// and stays the test's; the registry stays where the fixture put it. And the Java Card v2 demo
// token as a family card.
#pragma once

#include "CertTestHome.h"
#include "FamilyModuleTest.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace familytest
{
inline CardEmu::FamilyCard DemoToken(const CardEmu::FamilyInput& input)
{
    CardEmu::FamilyCard made;
    made.token = CardEmu::MakeJc2Token(input.appletStatement, input.hostStatement, CardEmu::Jc2Options(),
                                       false, &made.applet);
    made.card = made.token;
    return made;
}

class OwnHomeModuleTest : public FamilyModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FamilyModuleTest::SetUp());
        const std::string registryHome = std::getenv("DUNVALE_HOME");
        home = std::make_unique<certtest::CHome>();
        setenv("DUNVALE_HOME", registryHome.c_str(), 1);
    }
    void TearDown() override
    {
        FamilyModuleTest::TearDown();
        home.reset();
    }

    std::unique_ptr<certtest::CHome> home;
};
} // namespace familytest
