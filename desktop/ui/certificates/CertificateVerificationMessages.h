// The one message box for a certificate check's result code, shared by the two
// certificate viewers.
#pragma once

#include <QString>
#include <QtGlobal>

class QWidget;

// The box kind (QMessageDialog::Kind) and text that `code` gives in the viewer the
// flag names (false: certificate viewer, true: attribute-certificate viewer).
struct VerificationMessage
{
    int kind;
    QString text;
};
VerificationMessage verificationMessage(quint32 code, bool attributeViewer);

// Shows that box modally over `parent` and returns when it is closed.
void showVerificationResult(quint32 code, bool attributeViewer, QWidget* parent);
