// Serves a checkpoint folder as a local model hub on 127.0.0.1, for trying
// the application's download without the real hub.
//   local_model_hub --folder DIR [--port N] [--version TEXT] [--bytes-per-second N]
//                   [--delay-ms N] [--missing REPOSITORY]...
// Prints "URL <origin>" once listening; runs until it is interrupted or
// terminated.
#include "local_model_hub.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("A local model hub serving one folder under every repository name.");
  parser.addHelpOption();
  parser.addOption({"folder", "Checkpoint folder to serve.", "dir"});
  parser.addOption({"port", "Port on 127.0.0.1 (0: any free one).", "port", "0"});
  parser.addOption({"version", "Text of /version.txt.", "text", "1.0.0"});
  parser.addOption({"bytes-per-second", "Slow every file body to this rate.", "n", "0"});
  parser.addOption({"delay-ms", "Wait this long before answering a file request.", "n", "0"});
  parser.addOption({"missing", "Answer 404 for this repository (repeatable).", "repository"});
  parser.process(app);

  const QString folder = parser.value("folder");
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
    std::fprintf(stderr, "local_model_hub: --folder must name a folder\n");
    return 2;
  }
  testing_qt::LocalModelHub hub(QFileInfo(folder).absoluteFilePath());
  hub.setVersion(parser.value("version").toUtf8() + "\n");
  hub.setBytesPerSecond(parser.value("bytes-per-second").toLongLong());
  hub.setResponseDelayMs(parser.value("delay-ms").toInt());
  for (const QString& repository : parser.values("missing")) hub.setRepositoryMissing(repository);
  if (!hub.listen(quint16(parser.value("port").toUInt()))) {
    std::fprintf(stderr, "local_model_hub: cannot listen on 127.0.0.1:%s\n", qPrintable(parser.value("port")));
    return 1;
  }
  std::printf("URL %s\n", qPrintable(hub.origin().toString()));
  std::fflush(stdout);
  return app.exec();
}
