#include "ui/shell/launch_environment.h"

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

void useCachedLocalTimeZone() {
  if (!qEnvironmentVariableIsSet("TZ")) {
    qputenv("TZ", QByteArrayLiteral(":/etc/localtime"));
    tzset();
  }
}
