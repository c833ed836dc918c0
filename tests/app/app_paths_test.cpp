#include "app/platform/app_paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

TEST(AppPaths, DataFoldersLieInTheUsersDataLocation) {
  // The test entry points XDG_DATA_HOME at a temporary folder.
  const QString data = qEnvironmentVariable("XDG_DATA_HOME");
  ASSERT_FALSE(data.isEmpty());
  EXPECT_EQ(AppPaths::dataFolder(), QDir::cleanPath(data + "/Vorn 2"));
  EXPECT_EQ(AppPaths::generationsFolder(), QDir::cleanPath(data + "/Vorn 2/Generations"));
  EXPECT_EQ(AppPaths::loraFolder(), QDir::cleanPath(data + "/Vorn 2/LoRAs"));
  EXPECT_EQ(AppPaths::defaultCheckpointFolder(), QDir::cleanPath(data + "/Vorn 2/Vorn 2 Brisk Q8"));
}

TEST(AppPaths, TemporaryFolderIsPrivateToTheUser) {
  const QString folder = AppPaths::temporaryFolder();
  ASSERT_FALSE(folder.isEmpty());
  EXPECT_TRUE(folder.startsWith(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/"));
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Opened up by someone: made private again.
  ::chmod(QFile::encodeName(folder).constData(), 0755);
  EXPECT_EQ(AppPaths::temporaryFolder(), folder);
  ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link in its place is not followed: no folder is given.
  QDir(folder).removeRecursively();
  const QString elsewhere = qEnvironmentVariable("XDG_DATA_HOME") + "/elsewhere";
  QDir().mkpath(elsewhere);
  ASSERT_TRUE(QFile::link(elsewhere, folder));
  EXPECT_TRUE(AppPaths::temporaryFolder().isEmpty());
  QFile::remove(folder);
  EXPECT_EQ(AppPaths::temporaryFolder(), folder);
}
