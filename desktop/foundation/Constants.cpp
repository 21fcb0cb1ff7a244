#include "Configuration.h"
#include "OrderDataKeys.h"

#include <QStandardPaths>

QString lastDialogFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
