// The desktop tests' main: one QApplication on the offscreen platform (unless
// the caller chose another), then GoogleTest. Discovery runs it at build time.
#include <QApplication>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's word on a missing pcscd follows the test, not the machine.
    if (qEnvironmentVariableIsEmpty("ZEDKA_SMARTCARD_SERVICE"))
        qputenv("ZEDKA_SMARTCARD_SERVICE", "running");
#if defined(__SANITIZE_ADDRESS__)
    // The platform's screens, made here, are Qt's and never freed. Matching them against the
    // suppressions at exit symbolises their stacks, which cost each test's run about a third
    // of a second; kept out of the leak check, nothing is left to symbolise.
    __lsan_disable();
#endif
    QApplication application(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
