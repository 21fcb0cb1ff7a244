// The Java Card questions the rest of the program asks: recognition, card
// information and key, the applet's recycle counter and secure messaging, and
// recycling. Reader names are the NUL-terminated Latin-1 slot descriptions.
#pragma once

#include "QJavaCardWrapper.h"

#include <QString>

class QJavaCardManager : public QJavaCardWrapper
{
    Q_OBJECT

  public:
    QJavaCardManager();

    quint32 getAppletInfo(const char* readerName, quint32 infoType, void* buffer, quint32* length);
    // Answers the library cannot have meant (a counter under two bytes, a capability
    // answer without an address, of length 0 or over 16, or no BIT STRING) give
    // ZEDKA_APPLET_INFO_NOT_AVAILABLE with an ERROR line, the output unchanged.
    quint32 getRecyleCount(const char* readerName, QString* text);
    // The applet version as four decimal numbers joined by dots; an answer of fewer
    // than four bytes gives ZEDKA_APPLET_INFO_NOT_AVAILABLE, the text unchanged.
    quint32 getAppletVersion(const char* readerName, QString* version);
    quint32 getSecureMessaging(const char* readerName, bool* enabled);
    quint32 isAJavaCard(const char* readerName, bool* isJavaCard, bool* isInitialized);
    quint32 get_VersionJavaCard();
    quint32 getCardInfo(const char* readerName, char* buffer, quint32* length);
    quint32 getCardKey(const char* readerName, unsigned char* buffer, quint32* length);
    quint32 recycleCard(const char* readerName);

    static constexpr quint32 kRecycleVersion = 6;
    // The longest capability encoding the program reads: a BIT STRING of its 24 flags and room to spare.
    static constexpr quint32 kMaxCapabilityLength = 16;
};
