/*
 * Starts the shared file chooser folder at the user's desktop folder.
 */
#include "Configuration.h"
#include "OrderDataKeys.h"

#include <QStandardPaths>

QString defaultFileDialogFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
