// The layout writer of NORVApas (card type 77): the Java Card v2 writer with
// the family's key references (SO 2, user 3), one PIN length for both PINs, no
// PIN policies, no secret keys and the family's fixed lists. Its master file is
// 3F00 then 5015, and nothing goes under secure messaging.
#pragma once

#include "JavaCardV2Commands.h"
#include "P15LayoutWriterJavaCardV2.h"

namespace NORVApas
{
// The card's map from authentication-object numbers to key references.
// CreateLayout starts it anew (00 02 03, then the numbers themselves), so
// nothing of an earlier card or run reaches it.
jc2::KeyRefMap* NORVApasmap(Prynn23Card::CPrynn23Smartcard* card);
} // namespace NORVApas

class CP15LayoutWriterNORVApas : public CP15LayoutWriterJavaCardV2
{
  public:
    explicit CP15LayoutWriterNORVApas(Prynn23Card::CPrynn23Smartcard* card);

    TarskCard::RV CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                               const CP15CardProfile& profile, const CBinString& soPin,
                               KeyRefCollection& refs) override;
};

CIntrusivePtr<CP15LayoutWriter> CP15LayoutWriterNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
