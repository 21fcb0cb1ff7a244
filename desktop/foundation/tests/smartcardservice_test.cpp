// The smart-card service probe: the test's own answer, and the real one for a service
// that is not there.
#include "SmartCardService.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace smartcardservice_test
{
TEST(SmartCardServiceTest, TheGivenAnswerStandsInForTheService)
{
    const QByteArray saved = qgetenv("ZEDKA_SMARTCARD_SERVICE");
    qputenv("ZEDKA_SMARTCARD_SERVICE", "stopped");
    EXPECT_FALSE(smartCardServiceRunning());
    qputenv("ZEDKA_SMARTCARD_SERVICE", "running");
    EXPECT_TRUE(smartCardServiceRunning());
    qputenv("ZEDKA_SMARTCARD_SERVICE", saved);
}

TEST(SmartCardServiceTest, NoServiceBehindTheSocketIsReportedAsNotRunning)
{
    const QByteArray saved = qgetenv("ZEDKA_SMARTCARD_SERVICE");
    qunsetenv("ZEDKA_SMARTCARD_SERVICE");
    // The client library looks for the service here, where none listens.
    qputenv("PCSCLITE_CSOCK_NAME", "/nonexistent/zedka-test/pcscd.comm");
    EXPECT_FALSE(smartCardServiceRunning());
    qunsetenv("PCSCLITE_CSOCK_NAME");
    qputenv("ZEDKA_SMARTCARD_SERVICE", saved);
}
} // namespace smartcardservice_test
