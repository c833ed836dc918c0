// Start-up removal of the temporary files that killed runs left in the data
// folders: by each writer's name, regular files only, never through a link.
#include "app/stores/temporary_leftovers.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

using testing_qt::entryExists;
using testing_qt::readAll;
using testing_qt::writeFile;

// Each case is a file name and whether the start-up removal takes it. The names are matched in
// full: ".png-" takes exactly six more characters, so "Ab12Cd" goes while "Ab12Cd7" and "Ab12C"
// stay, and the PNG writer's pattern counts in the generations folder only.
TEST(TemporaryLeftovers, EachWritersTemporaryFilesGoAndNothingElse) {
  QTemporaryDir dir;
  const LeftoverFolders folders{dir.filePath("Generations"), dir.filePath("LoRAs")};
  struct Case {
    const char* name;
    QString path;
    bool removed;
  };
  const QString images = folders.generations + "/";
  const QString loras = folders.loras + "/";
  const Case cases[] = {
      {"the PNG writer's file", images + ".png-Ab12Cd", true},
      {"an atomic write (sidecar, watermark)", images + ".pictorel-write-0123456789ab.tmp", true},
      {"an atomic write (LoRA copy, presets)", loras + ".pictorel-write-abcdefghijkl.tmp", true},
      {"a finished image", images + "vorn2-A.png", false},
      {"a sidecar", images + "vorn2-A.json", false},
      {"a LoRA copy", loras + "0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B.safetensors", false},
      {"the presets", loras + "presets.json", false},
      {"a longer name", images + ".png-Ab12Cd7", false},
      {"a shorter name", images + ".png-Ab12C", false},
      {"the PNG writer's name in the LoRA folder", loras + ".png-Ab12Cd", false},
      {"another hidden file", images + ".hidden.png", false},
  };
  // Every file is in place before the single removal, so the kept ones are shown to survive next
  // to matching neighbours.
  for (const Case& c : cases) writeFile(c.path, "x");
  removeTemporaryLeftovers(folders);
  for (const Case& c : cases) EXPECT_EQ(!entryExists(c.path), c.removed) << c.name;
}

// "Folder", "Link12" and "Theirs" all have the six characters the PNG writer's pattern wants, so
// these entries match by name and stay only for what they are or whom they belong to.
TEST(TemporaryLeftovers, LinksFoldersAndOtherUsersFilesOfThoseNamesStay) {
  QTemporaryDir dir;
  const LeftoverFolders folders{dir.filePath("Generations"), dir.filePath("LoRAs")};
  writeFile(dir.filePath("outside/precious.png"), "precious");
  writeFile(dir.filePath("outside/.png-Ab12Cd"), "precious");
  writeFile(folders.generations + "/.png-Folder/inner", "x");
  ASSERT_TRUE(QFile::link(dir.filePath("outside/precious.png"), folders.generations + "/.png-Link12"));
  // The LoRA folder itself a link to a folder elsewhere.
  QDir(folders.loras).removeRecursively();
  ASSERT_TRUE(QFile::link(dir.filePath("outside"), folders.loras));
  std::vector<QString> kept = {folders.generations + "/.png-Folder/inner", folders.generations + "/.png-Link12"};
  // Giving a file to another owner takes root's rights, so this case joins the list only when the
  // test runs as root.
  if (::geteuid() == 0) {
    writeFile(folders.generations + "/.png-Theirs", "x");
    ASSERT_EQ(::lchown(QFile::encodeName(folders.generations + "/.png-Theirs").constData(), 65534, 65534), 0);
    kept.push_back(folders.generations + "/.png-Theirs");
  }
  removeTemporaryLeftovers(folders);
  for (const QString& path : kept) EXPECT_TRUE(entryExists(path)) << path.toStdString();
  // The contents are compared, not just the names, so that emptying or rewriting a file through a
  // link would show as well.
  EXPECT_EQ(readAll(dir.filePath("outside/precious.png")), "precious");
  EXPECT_EQ(readAll(dir.filePath("outside/.png-Ab12Cd")), "precious");
}
