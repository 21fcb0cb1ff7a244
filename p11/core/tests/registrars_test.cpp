// What the registrars put into the per-card-type registries when the library loads.
#include <gtest/gtest.h>

#include "CardDynamicMemory.h"
#include "JavaCardV1.h"
#include "P15LayoutWriterJavaCardV1.h"
#include "Registrars.h"

namespace registrars_test
{
using namespace TarskCard;

// Looks up card types 23 and 24 in the registries the library keeps per card type and compares
// what it finds with the Java Card v1 family's factory functions. The entries must be in place
// before the test body runs, as it registers nothing itself. A lookup without an entry gives null.
TEST(Jc1Registration, TypesTwentyThreeAndTwentyFourGetTheFamilysClassesAndNothingForSecretKeysOrMemory)
{
    // The library's load registered every family.
    ASSERT_NE(CJavaCardV1Registrar::Instance(), nullptr);
    for (unsigned char type : {23, 24})
    {
        EXPECT_EQ(CP15LayoutWriter::Registry().Find(type), CP15LayoutWriterJavaCardV1FactoryFunction)
            << int(type);
        EXPECT_EQ(CCardCommands::Registry().Find(type), CJavaCardV1CommandsFactoryFunction) << int(type);
        EXPECT_EQ(CCardAuthentication::Registry().Find(type), CCardAuthenticationJavaCardV1FactoryFunction)
            << int(type);
        EXPECT_EQ(CCardStatus::Registry().Find(type), CCardStatusJavaCardV1FactoryFunction) << int(type);
        EXPECT_EQ(CRsaPrK::Registry().Find(type), CPrKJavaCardV1FactoryFunction) << int(type);
        EXPECT_EQ(CRsaPuK::Registry().Find(type), CPuKJavaCardV1FactoryFunction) << int(type);
        // Null is the expected answer here: the family offers no secret keys and no dynamic
        // memory.
        EXPECT_EQ(CSKey::Registry().Find(type), nullptr) << int(type);
        EXPECT_EQ(CCardDynamicMemory::Registry().Find(type), nullptr) << int(type);
    }
    // Type 25 lies just past the family's two types; null or another factory would both pass.
    EXPECT_NE(CCardCommands::Registry().Find(25), CJavaCardV1CommandsFactoryFunction);
    EXPECT_NE(CP15LayoutWriter::Registry().Find(25), CP15LayoutWriterJavaCardV1FactoryFunction);
    EXPECT_NE(CRsaPrK::Registry().Find(25), CPrKJavaCardV1FactoryFunction);
}
} // namespace registrars_test
