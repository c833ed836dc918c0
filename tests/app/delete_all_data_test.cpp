// Deletion of all data: order, stop at the first failure, links never
// followed, other users' and foreign entries left alone.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <unistd.h>

#include "qt_test_support.h"
#include "app/platform/delete_all_data.h"

namespace {

// Writes a small file and makes the folders above it. A failed assertion returns from this helper
// only, so the calling test carries on and fails later at its own expectations.
void touch(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(bytes);
}

// exists() follows a link and says no when its target is gone, so a dangling link needs the second
// test to count as present.
bool present(const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }

// A full set of the places that deletion covers, each with something in it, beneath one temporary
// root. Tests may add entries before they call deleteAllData.
struct Places {
  QTemporaryDir root;
  DataLocations locations;
  testing_qt::TemporarySettings settings;
  Places() {
    locations.data = root.filePath("share/Vorn 2");
    locations.cache = root.filePath("cache/com.tolvane.pictorel");
    locations.temporary = root.filePath("runtime/pictorel");
    locations.fileDialogSettings = root.filePath("config/QtProject.conf");
    touch(locations.fileDialogSettings, "[FileDialog]\nhistory=/home/someone/private\n");
    // A neighbour of the file dialog settings, there to show that only the named file is removed
    // and not its folder.
    touch(root.filePath("config/other.conf"));
    touch(locations.data + "/Generations/vorn2-a.png");
    touch(locations.data + "/LoRAs/presets.json");
    touch(locations.cache + "/thumb");
    touch(locations.temporary + "/com.tolvane.vorn2-generated/vorn2-b.png");
    settings.settings().setValue("generation.prompt", "kept until the end");
  }
  // Gives the path of an entry in the temporary folder, whether or not it exists.
  QString temp(const QString& name) const { return locations.temporary + "/" + name; }
};

TEST(DeleteAllData, RemovesTheFoldersTheTemporaryImagesAndTheSettings) {
  Places p;
  // The prefix must match in case but the extension need not: "vorn2-b.PNG" goes and "Vorn2-e.png"
  // stays. A leading dot, another extension or another prefix also keeps a file, because the
  // temporary folder may hold entries that are not ours.
  for (const char* name : {"vorn2-a.png", "vorn2-b.PNG", "vorn2-c.json", "vorn2-d.txt", "Vorn2-e.png", ".vorn2-f.png",
                           "other.png"}) {
    touch(p.temp(name));
  }
  EXPECT_EQ(deleteAllData(p.locations, p.settings.settings()), std::nullopt);
  EXPECT_FALSE(present(p.locations.data));
  EXPECT_FALSE(present(p.locations.cache));
  EXPECT_FALSE(present(p.temp("com.tolvane.vorn2-generated")));
  for (const char* gone : {"vorn2-a.png", "vorn2-b.PNG", "vorn2-c.json"}) EXPECT_FALSE(present(p.temp(gone))) << gone;
  for (const char* kept : {"vorn2-d.txt", "Vorn2-e.png", ".vorn2-f.png", "other.png"}) EXPECT_TRUE(present(p.temp(kept))) << kept;
  EXPECT_TRUE(p.settings.settings().allKeys().isEmpty());
  // Qt's record of the folders chosen in file dialogs goes; nothing else there.
  EXPECT_FALSE(present(p.locations.fileDialogSettings));
  EXPECT_TRUE(present(p.root.filePath("config/other.conf")));
}

TEST(DeleteAllData, NothingThereIsNoError) {
  QTemporaryDir root;
  testing_qt::TemporarySettings settings;
  // Not even the parent folders exist, so each step has to treat a missing place as already done.
  DataLocations locations{root.filePath("none/Vorn 2"), root.filePath("none/cache"), root.filePath("none/tmp"),
                          root.filePath("none/config/QtProject.conf")};
  EXPECT_EQ(deleteAllData(locations, settings.settings()), std::nullopt);
}

// Puts links at three depths that deletion reaches in different ways: nested in the data folder,
// in place of the generated folder, and among the temporary images. Their targets lie under
// another root, so a followed link would show up as a lost file there.
TEST(DeleteAllData, LinksAreRemovedAsLinksAndTheirTargetsSurvive) {
  Places p;
  QTemporaryDir outside;
  touch(outside.filePath("precious/keep.txt"));
  touch(outside.filePath("photo.png"));
  // A link inside the data folder, a link as the generated folder, and a
  // temporary image that is a link.
  ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("precious")).constData(),
                      QFile::encodeName(p.locations.data + "/Generations/link").constData()), 0);
  // Places made this as a real folder, which has to go before a link can take its name.
  QDir(p.temp("com.tolvane.vorn2-generated")).removeRecursively();
  ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("precious")).constData(),
                      QFile::encodeName(p.temp("com.tolvane.vorn2-generated")).constData()), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("photo.png")).constData(),
                      QFile::encodeName(p.temp("vorn2-link.png")).constData()), 0);
  EXPECT_EQ(deleteAllData(p.locations, p.settings.settings()), std::nullopt);
  EXPECT_TRUE(QFile::exists(outside.filePath("precious/keep.txt")));
  EXPECT_TRUE(QFile::exists(outside.filePath("photo.png")));
  // present() also counts a link as such, so this proves that the link itself is gone.
  EXPECT_FALSE(present(p.temp("com.tolvane.vorn2-generated")));
  EXPECT_FALSE(present(p.temp("vorn2-link.png")));
  EXPECT_FALSE(present(p.locations.data));
}

TEST(DeleteAllData, AFailureStopsTheRoutineAndNamesWhatStayed) {
  Places p;
  for (const char* name : {"vorn2-1.png", "vorn2-2.png", "vorn2-3.png", "vorn2-4.png"}) touch(p.temp(name));
  DataDeletionOperations operations = defaultDataDeletionOperations();
  // Keeps the real removal, so that the replacement below fails for one entry and truly deletes
  // the others.
  auto realRemove = operations.removeEntry;
  // A fixed list fixes the order, which a real folder listing does not promise. With the third of
  // four entries failing, the fourth shows whether the routine stopped.
  operations.listEntries = [](const QString& folder) -> std::optional<QStringList> {
    return QStringList{"vorn2-1.png", "vorn2-2.png", "vorn2-3.png", "vorn2-4.png"};
  };
  operations.removeEntry = [&](const QString& path, QString* error) {
    if (path.endsWith("vorn2-3.png")) {
      *error = "Permission denied";
      return false;
    }
    return realRemove(path, error);
  };
  bool notificationsRemoved = false;
  operations.removeNotifications = [&] { notificationsRemoved = true; };
  // The data and cache folders and the first two images are gone by the time the third fails.
  // Notifications and settings come later, so both must be untouched and the user can try again
  // with the settings intact.
  const auto failure = deleteAllData(p.locations, p.settings.settings(), operations);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->contains(p.temp("vorn2-3.png"))) << failure->toStdString();
  EXPECT_TRUE(failure->contains("Permission denied"));
  EXPECT_FALSE(present(p.locations.data));
  EXPECT_FALSE(present(p.locations.cache));
  EXPECT_FALSE(present(p.temp("vorn2-1.png")));
  EXPECT_FALSE(present(p.temp("vorn2-2.png")));
  EXPECT_TRUE(present(p.temp("vorn2-3.png")));
  EXPECT_TRUE(present(p.temp("vorn2-4.png")));
  EXPECT_FALSE(notificationsRemoved);
  EXPECT_EQ(p.settings.settings().value("generation.prompt").toString(), "kept until the end");
}

TEST(DeleteAllData, EntriesOfOtherUsersAreSkippedAndAnUnlistableFolderIsNoError) {
  Places p;
  touch(p.temp("vorn2-theirs.png"));
  touch(p.temp("vorn2-mine.png"));
  DataDeletionOperations operations = defaultDataDeletionOperations();
  // The real ownership test still decides for each entry except the one posing as another user's.
  // That entry is passed over quietly, and the result is still success.
  auto owned = operations.isOwnedByCurrentUser;
  operations.isOwnedByCurrentUser = [&](const QString& path) { return !path.endsWith("theirs.png") && owned(path); };
  EXPECT_EQ(deleteAllData(p.locations, p.settings.settings(), operations), std::nullopt);
  EXPECT_TRUE(present(p.temp("vorn2-theirs.png")));
  EXPECT_FALSE(present(p.temp("vorn2-mine.png")));

  // A fresh set, because the first one has already been emptied. When the temporary folder cannot
  // be listed, its images are passed over and the routine still goes on to clear the settings.
  Places q;
  DataDeletionOperations unlistable = defaultDataDeletionOperations();
  unlistable.listEntries = [](const QString&) { return std::optional<QStringList>(); };
  EXPECT_EQ(deleteAllData(q.locations, q.settings.settings(), unlistable), std::nullopt);
  EXPECT_TRUE(q.settings.settings().allKeys().isEmpty());
}

// Gives a relative path, the root folder, an empty path and a bare file name as the four places.
// None of them is a base that deletion may act on, and skipping them is not reported as a failure.
TEST(DeleteAllData, UnusableBaseFoldersAreNeverRemoved) {
  testing_qt::TemporarySettings settings;
  std::vector<QString> removed;
  DataDeletionOperations operations = defaultDataDeletionOperations();
  // Everything claims to exist, so a missing folder cannot be the reason why nothing was removed.
  operations.exists = [](const QString&) { return true; };
  // Only records the path. Should a base be accepted by mistake, the test fails without deleting
  // anything.
  operations.removeEntry = [&](const QString& path, QString*) {
    removed.push_back(path);
    return true;
  };
  operations.listEntries = [](const QString&) { return std::optional<QStringList>(); };
  EXPECT_EQ(deleteAllData(DataLocations{"Vorn 2", "/", "", "QtProject.conf"}, settings.settings(), operations), std::nullopt);
  EXPECT_TRUE(removed.empty());
}

// The part between the prefix and the extension may be empty, as in "vorn2-.png". Only the last
// extension counts, so "vorn2-a.png.part" is not an image.
TEST(DeleteAllData, TemporaryNames) {
  for (const char* yes : {"vorn2-a.png", "vorn2-a.PNG", "vorn2-a.Json", "vorn2-.png"}) EXPECT_TRUE(isTemporaryImageName(yes)) << yes;
  for (const char* no : {"vorn2-a.txt", "Vorn2-a.png", "vorn2a.png", "x-vorn2-a.png", "vorn2-a.png.part"})
    EXPECT_FALSE(isTemporaryImageName(no)) << no;
}

}  // namespace
