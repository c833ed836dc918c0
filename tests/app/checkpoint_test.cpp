#include "app/stores/checkpoint.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_test_support.h"

#include <functional>
#include <map>

namespace {

using testing_qt::writeFile;

QByteArray weightMap(const std::map<QString, QString>& map) {
  QJsonObject entries;
  for (const auto& [tensor, shard] : map) entries.insert(tensor, shard);
  return QJsonDocument(QJsonObject{{"metadata", QJsonObject{{"total_size", 3}}}, {"weight_map", entries}}).toJson();
}

// A complete checkpoint with one shard per part.
void writeCompleteCheckpoint(const QString& root) {
  writeFile(root + "/tokenizer/tokenizer.json", "{}");
  writeFile(root + "/model.safetensors.index.json", weightMap({{"blocks.0.w", "model-00001.safetensors"}}));
  writeFile(root + "/model-00001.safetensors", "x");
  writeFile(root + "/text_encoder/model.safetensors.index.json", weightMap({{"embed", "model.safetensors"}}));
  writeFile(root + "/text_encoder/model.safetensors", "x");
  writeFile(root + "/vae/model.safetensors.index.json", weightMap({{"decoder", "vae.safetensors"}}));
  writeFile(root + "/vae/vae.safetensors", "x");
}

void setTransformerMap(const QString& root, const QByteArray& index) { writeFile(root + "/model.safetensors.index.json", index); }

}  // namespace

TEST(CheckpointCompleteness, Cases) {
  struct Case {
    const char* name;
    std::function<void(const QString&)> change;
    bool complete;
  };
  const auto unsafeShard = [](const char* shard) {
    return [shard](const QString& root) {
      // A file exists wherever the name could point, so only the name decides.
      writeFile(root + "/sub/b.safetensors", "x");
      writeFile(root + "/a/b.safetensors", "x");
      writeFile(QFileInfo(root).path() + "/model.safetensors", "x");
      setTransformerMap(root, weightMap({{"w", QString::fromUtf8(shard)}}));
    };
  };
  const Case cases[] = {
      {"complete", [](const QString&) {}, true},
      {"empty tokenizer", [](const QString& root) { writeFile(root + "/tokenizer/tokenizer.json", ""); }, false},
      {"missing tokenizer", [](const QString& root) { QFile::remove(root + "/tokenizer/tokenizer.json"); }, false},
      {"tokenizer is a directory",
       [](const QString& root) {
         QFile::remove(root + "/tokenizer/tokenizer.json");
         QDir().mkpath(root + "/tokenizer/tokenizer.json");
       },
       false},
      {"parent step", unsafeShard("../model.safetensors"), false},
      {"absolute", unsafeShard("/tmp/x.safetensors"), false},
      {"doubled slash", unsafeShard("a//b.safetensors"), false},
      {"single dot piece", unsafeShard("sub/./b.safetensors"), false},
      {"trailing slash", unsafeShard("sub/"), false},
      {"lone slash", unsafeShard("/"), false},
      {"empty name", unsafeShard(""), false},
      {"dot", unsafeShard("."), false},
      {"shard in subfolder",
       [](const QString& root) {
         writeFile(root + "/part/model-00001.safetensors", "x");
         setTransformerMap(root, weightMap({{"w", "part/model-00001.safetensors"}}));
       },
       true},
      {"numeric value",
       [](const QString& root) {
         setTransformerMap(root, R"({"weight_map":{"a":"model-00001.safetensors","b":3}})");
       },
       false},
      {"empty weight map", [](const QString& root) { setTransformerMap(root, R"({"weight_map":{}})"); }, false},
      {"weight map an array", [](const QString& root) { setTransformerMap(root, R"({"weight_map":["x"]})"); }, false},
      {"no weight map", [](const QString& root) { setTransformerMap(root, R"({"metadata":{}})"); }, false},
      {"top level array", [](const QString& root) { setTransformerMap(root, R"([{"weight_map":{}}])"); }, false},
      {"invalid json", [](const QString& root) { setTransformerMap(root, "{\"weight_map\":"); }, false},
      {"empty shard", [](const QString& root) { writeFile(root + "/model-00001.safetensors", ""); }, false},
      {"missing shard", [](const QString& root) { QFile::remove(root + "/vae/vae.safetensors"); }, false},
      {"shard is a directory",
       [](const QString& root) {
         QFile::remove(root + "/text_encoder/model.safetensors");
         QDir().mkpath(root + "/text_encoder/model.safetensors/inner");
       },
       false},
      {"index is a directory",
       [](const QString& root) {
         QFile::remove(root + "/vae/model.safetensors.index.json");
         QDir().mkpath(root + "/vae/model.safetensors.index.json");
       },
       false},
      {"shard resolves next to its own index",
       [](const QString& root) {
         // The VAE's map names the transformer's shard, which lies one level up.
         writeFile(root + "/vae/model.safetensors.index.json", weightMap({{"d", "model-00001.safetensors"}}));
       },
       false},
      {"unrelated files and unnamed shards ignored",
       [](const QString& root) {
         writeFile(root + "/README.md", "");
         writeFile(root + "/config.json", "not json");
         QFile::remove(root + "/vae/config.json");
       },
       true},
      {"link to a shard elsewhere",
       [](const QString& root) {
         writeFile(root + "/../elsewhere.safetensors", "x");
         QFile::remove(root + "/model-00001.safetensors");
         QFile::link(root + "/../elsewhere.safetensors", root + "/model-00001.safetensors");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString root = dir.path() + "/checkpoint";
    writeCompleteCheckpoint(root);
    c.change(root);
    EXPECT_EQ(isCompleteCheckpoint(root), c.complete);
    EXPECT_EQ(isCompleteCheckpoint(QUrl::fromLocalFile(root)), c.complete);
  }
  EXPECT_FALSE(isCompleteCheckpoint(QString()));
  EXPECT_FALSE(isCompleteCheckpoint(QStringLiteral("/nonexistent/checkpoint")));
}

TEST(CheckpointCompleteness, TestsEachShardOnceAndStopsAtTheFirstFailure) {
  QTemporaryDir dir;
  const QString root = dir.path();
  writeCompleteCheckpoint(root);
  std::map<QString, QString> many;
  for (int i = 0; i < 2000; ++i) many[QStringLiteral("blocks.%1.w").arg(i)] = "model-00001.safetensors";
  setTransformerMap(root, weightMap(many));

  std::map<QString, int> sizeQueries, reads;
  CheckpointFileProbe real = CheckpointFileProbe::system();
  CheckpointFileProbe counting;
  counting.regularFileSize = [&](const QString& path) {
    ++sizeQueries[QDir::cleanPath(path)];
    return real.regularFileSize(path);
  };
  counting.readFile = [&](const QString& path) {
    ++reads[QDir::cleanPath(path)];
    return real.readFile(path);
  };
  EXPECT_TRUE(isCompleteCheckpoint(root, counting));
  EXPECT_EQ(sizeQueries[root + "/model-00001.safetensors"], 1);
  EXPECT_EQ(reads.size(), 3u);
  // No weight file is ever read.
  for (const auto& [path, count] : reads) EXPECT_TRUE(path.endsWith(".index.json")) << path.toStdString();

  sizeQueries.clear();
  reads.clear();
  setTransformerMap(root, "[]");
  EXPECT_FALSE(isCompleteCheckpoint(root, counting));
  EXPECT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads.count(root + "/text_encoder/model.safetensors.index.json"), 0u);
  EXPECT_EQ(reads.count(root + "/vae/model.safetensors.index.json"), 0u);
}

TEST(CheckpointCompleteness, SafeShardNames) {
  struct Case {
    QString name;
    bool safe;
  };
  for (const Case& c : {Case{"model.safetensors", true}, Case{"part/model-00001.safetensors", true},
                        Case{"..model.safetensors", true}, Case{"a/b/c.safetensors", true}, Case{"", false},
                        Case{"/x", false}, Case{"a//b", false}, Case{"a/", false}, Case{"./a", false},
                        Case{"a/..", false}, Case{"..", false}, Case{QString("a") + QChar(0) + "b", false}}) {
    EXPECT_EQ(isSafeShardName(c.name), c.safe) << c.name.toStdString();
  }
}
