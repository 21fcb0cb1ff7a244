// Keys of an order's personal data as the card-management server returns them.
// Every file that includes this header builds its own copies at start-up.
#pragma once

#include <QString>

static const QString qobProductionstatus = QStringLiteral("qobProductionstatus");
static const QString CN = QStringLiteral("CN");
static const QString C = QStringLiteral("C");
static const QString BrazilState = QStringLiteral("BrazilState");
static const QString O = QStringLiteral("O");
static const QString OU_LOCALITY = QStringLiteral("OU_LOCALITY");
static const QString OU_RFB = QStringLiteral("OU_RFB");
static const QString certType = QStringLiteral("certType");
static const QString OU_RA = QStringLiteral("OU_RA");
static const QString qobKeystore = QStringLiteral("qobKeystore");
static const QString qobKeySize = QStringLiteral("qobKeySize");
static const QString qobKeyPairId = QStringLiteral("qobKeyPairId");
static const QString qobIsRenewal = QStringLiteral("qobIsRenewal");
static const QString email = QStringLiteral("email");
static const QString HW_KEYSTORE = QStringLiteral("HW_KEYSTORE");
static const QString SW_KEYSTORE = QStringLiteral("SW_KEYSTORE");

// The "hidden" attribute of an order-data item hides it only with exactly this text.
static const QString trueText = QStringLiteral("true");
