/*
 * Selects an application by name and, if the answer is the applet statement, replies with the host
 * statement, whose answer names the application to select next. A non-empty name gained this way
 * is stored with the transport under the requested id, so a later selection can skip the exchange.
 * If the stored name is refused, it is forgotten and the full exchange runs.
 */
#include "AppletStatement.h"

#include "HostStatement.h"

namespace Prynn23Card
{
namespace
{
const unsigned int SelectByName = 0x00A40400;
const unsigned char FileControlTemplate = 0x6F;
} // namespace

const char* const AppletStatementValue = "AppletStatement";

CBinString GetAppletStatement()
{
    return ReadStatementSetting(AppletStatementValue, AppletStatementLength, DUNVALE_APPLET_STATEMENT);
}

CBinString Pkcs15ApplicationId()
{
    // Sized by sizeof to 12 bytes, five of prefix and seven letters, with no terminating zero.
    static const unsigned char aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5'};
    return CBinString(aid, sizeof aid);
}

void StateHostToSelectedApplet(CTransportAPDU& transport)
{
    transport.TransmitChannel(PutDataHostStatement, GetHostStatement());
}

StatementSelection SelectWithStatementExchange(CTransportAPDU& transport, const CBinString& aid)
{
    StatementSelection result;
    CBinString answer;
    // The applet's statement and its answer to ours are the same on every channel: what the
    // exchange named once is selected at once. Should the card refuse it, the exchange runs again.
    CBinString learnt;
    if (transport.LearntSelection(aid, learnt))
    {
        // On success nextAid stays empty, as the final application is already selected.
        result.rv = transport.ExchangeChannel(SelectByName, learnt, answer);
        if (result.rv == 0)
            return result;
        transport.ForgetSelection(aid);
        answer = CBinString();
    }
    result.rv = transport.ExchangeChannel(SelectByName, aid, answer);
    // A failure, an empty answer or one starting with 6F leaves nothing further to select.
    if (result.rv != 0 || answer.Length() == 0 ||
        static_cast<const unsigned char*>(answer)[0] == FileControlTemplate)
        return result;
    if (answer.Length() == AppletStatementLength && answer == GetAppletStatement())
    {
        result.hostStatementSent = true;
        CBinString reply;
        result.rv = transport.ExchangeChannel(PutDataHostStatement, GetHostStatement(), reply);
        if (result.rv != 0)
            return result;
        answer = reply;
        if (answer.Length() > 0)
            transport.LearnSelection(aid, answer);
    }
    result.nextAid = answer;
    return result;
}
} // namespace Prynn23Card
