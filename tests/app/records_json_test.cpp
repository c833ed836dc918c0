#include "app/records/records_json.h"

#include "app/records/app_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

QJsonValue parse(const char* json) {
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
  return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

const QString kId = QStringLiteral("0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B");
const QString kOtherId = QStringLiteral("7A0C1D2E-3F40-4152-8637-48596A7B8C9D");

// A sidecar as the original platform writes it: escaped slashes, " : ",
// two-space indent, 1 for 1.0.
const char kPlatformSidecar[] = R"({
  "fastMode" : true,
  "generationSeconds" : 12.5,
  "loras" : [
    {
      "displayName" : "style.safetensors",
      "id" : "0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B",
      "path" : "\/home\/u\/.local\/share\/Vorn 2\/LoRAs\/5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F.safetensors",
      "strength" : 1
    }
  ],
  "peakMemoryBytes" : 21474836480,
  "pixelHeight" : 1024,
  "pixelWidth" : 1024,
  "prompt" : "cat"
})";

}  // namespace

TEST(RecordsJson, LoRAItemReading) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
    std::optional<QString> displayName;
  };
  const Case cases[] = {
      {"no display name", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a.safetensors","strength":1})", true,
       std::nullopt},
      {"null display name",
       R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a.safetensors","strength":1,"displayName":null})", true,
       std::nullopt},
      {"display name", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a","strength":0.5,"displayName":"A"})",
       true, QStringLiteral("A")},
      {"lower-case id", R"({"id":"0f8e4c6a-2b1d-4c3e-9a7b-5d6e7f809a1b","path":"/a","strength":1})", true, std::nullopt},
      {"unknown key ignored", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a","strength":1,"x":[1]})", true,
       std::nullopt},
      {"no id", R"({"path":"/a","strength":1})", false, std::nullopt},
      {"no strength", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a"})", false, std::nullopt},
      {"no path", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","strength":1})", false, std::nullopt},
      {"braced id", R"({"id":"{0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B}","path":"/a","strength":1})", false, std::nullopt},
      {"id not text", R"({"id":12,"path":"/a","strength":1})", false, std::nullopt},
      {"strength as text", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a","strength":"1"})", false,
       std::nullopt},
      {"display name a number", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/a","strength":1,"displayName":3})",
       false, std::nullopt},
      {"path null", R"({"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":null,"strength":1})", false, std::nullopt},
      {"array", R"([])", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LoRAItem> item = RecordsJson::decodeLoRAItem(parse(c.json));
    ASSERT_EQ(item.has_value(), c.readable);
    if (item) {
      EXPECT_EQ(item->displayName, c.displayName);
    }
  }
}

TEST(RecordsJson, LoRAItemWriting) {
  LoRAItem item;
  item.id = *uuidFromText(kId.toLower());
  item.path = "/a/b.safetensors";
  item.strength = 0.8;
  QJsonObject object = RecordsJson::encode(item);
  EXPECT_EQ(object.value("id").toString(), kId);
  EXPECT_FALSE(object.contains("displayName"));
  EXPECT_EQ(object.keys(), (QStringList{"id", "path", "strength"}));
  item.displayName = "b.safetensors";
  object = RecordsJson::encode(item);
  EXPECT_EQ(object.value("displayName").toString(), "b.safetensors");
  const std::optional<LoRAItem> back = RecordsJson::decodeLoRAItem(object);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, item.id);
  EXPECT_EQ(back->path, item.path);
  EXPECT_EQ(back->displayName, item.displayName);
  EXPECT_EQ(back->strength, item.strength);
}

TEST(RecordsJson, NonFiniteNumbersAreEncodingFailures) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    LoRAItem item;
    item.path = "/a";
    item.strength = bad;
    EXPECT_THROW(RecordsJson::encodeLoRAItems({item}), AppError);
    LoRAPreset preset;
    preset.name = "P";
    preset.loras = {item};
    EXPECT_THROW(RecordsJson::encodePresetsFile({preset}), AppError);
    GenerationMetadata metadata{"cat", 512, 512, false, {}, bad, std::nullopt};
    EXPECT_THROW(RecordsJson::encodeSidecar(metadata), AppError);
    metadata.generationSeconds = 1.0;
    metadata.loras = {item};
    EXPECT_THROW(RecordsJson::encodeSidecar(metadata), AppError);
  }
  RecentPrompt prompt{QUuid::createUuid(), "cat", QDateTime()};
  EXPECT_THROW(RecordsJson::encodeRecentPrompts({prompt}), AppError);
}

TEST(RecordsJson, MetadataReading) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
  };
  const Case cases[] = {
      {"required keys only", R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[]})", true},
      {"optional keys null",
       R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[],"generationSeconds":null,"peakMemoryBytes":null})",
       true},
      {"extra seed ignored", R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[],"seed":7})",
       true},
      {"whole number written as float", R"({"prompt":"cat","pixelWidth":512.0,"pixelHeight":288,"fastMode":false,"loras":[]})",
       true},
      {"no loras", R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false})", false},
      {"loras not a list", R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":{}})", false},
      {"one bad lora", R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[{"path":"/a"}]})",
       false},
      {"fractional width", R"({"prompt":"cat","pixelWidth":512.5,"pixelHeight":288,"fastMode":false,"loras":[]})", false},
      {"width beyond 64 bits", R"({"prompt":"cat","pixelWidth":1e300,"pixelHeight":288,"fastMode":false,"loras":[]})",
       false},
      {"fast mode as number", R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":0,"loras":[]})", false},
      {"negative peak",
       R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[],"peakMemoryBytes":-1})", false},
      {"fractional peak",
       R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[],"peakMemoryBytes":1.5})", false},
      {"seconds as text",
       R"({"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[],"generationSeconds":"3"})", false},
      {"no prompt", R"({"pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[]})", false},
      {"top level array", R"([{"prompt":"cat","pixelWidth":512,"pixelHeight":288,"fastMode":false,"loras":[]}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<GenerationMetadata> metadata = RecordsJson::decodeSidecar(QByteArray(c.json));
    ASSERT_EQ(metadata.has_value(), c.readable);
    if (metadata) {
      EXPECT_EQ(metadata->pixelWidth, 512);
      EXPECT_FALSE(metadata->generationSeconds);
      EXPECT_FALSE(metadata->peakMemoryBytes);
    }
  }
  EXPECT_FALSE(RecordsJson::decodeSidecar("not json"));
  EXPECT_FALSE(RecordsJson::decodeSidecar(""));
}

TEST(RecordsJson, PlatformSidecarReadsAndRoundTrips) {
  const std::optional<GenerationMetadata> read = RecordsJson::decodeSidecar(QByteArray(kPlatformSidecar));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->prompt, "cat");
  EXPECT_TRUE(read->fastMode);
  EXPECT_EQ(read->generationSeconds, 12.5);
  EXPECT_EQ(read->peakMemoryBytes, 21474836480ull);
  ASSERT_EQ(read->loras.size(), 1);
  EXPECT_EQ(uuidText(read->loras[0].id), kId);
  EXPECT_EQ(read->loras[0].path, "/home/u/.local/share/Vorn 2/LoRAs/5C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F.safetensors");
  EXPECT_EQ(read->loras[0].strength, 1.0);

  // Our own form holds the same values, with sorted keys, one member per line.
  const QByteArray written = RecordsJson::encodeSidecar(*read);
  EXPECT_EQ(QJsonDocument::fromJson(written), QJsonDocument::fromJson(QByteArray(kPlatformSidecar)));
  const QList<QByteArray> order = {"\"fastMode\"", "\"generationSeconds\"", "\"loras\"", "\"displayName\"", "\"id\"",
                                   "\"path\"", "\"strength\"", "\"peakMemoryBytes\"", "\"pixelHeight\"",
                                   "\"pixelWidth\"", "\"prompt\""};
  qsizetype at = -1;
  for (const QByteArray& key : order) {
    const qsizetype next = written.indexOf(key);
    EXPECT_GT(next, at) << key.constData();
    at = next;
  }
  EXPECT_GT(written.count('\n'), 10);
  EXPECT_TRUE(written.contains(kId.toUtf8()));
}

TEST(RecordsJson, MetadataRoundTripKeepsValues) {
  LoRAItem lora;
  lora.path = "/x/ü é.safetensors";
  lora.strength = 0.1 + 0.2;
  GenerationMetadata metadata{"a \"quoted\" prompt\nwith a line", 1536, 864, true, {lora, lora}, 0.1 + 0.7,
                              9007199254740993ull};
  const std::optional<GenerationMetadata> back = RecordsJson::decodeSidecar(RecordsJson::encodeSidecar(metadata));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->prompt, metadata.prompt);
  EXPECT_EQ(back->pixelWidth, 1536);
  EXPECT_EQ(back->pixelHeight, 864);
  EXPECT_TRUE(back->fastMode);
  EXPECT_EQ(back->generationSeconds, metadata.generationSeconds);
  EXPECT_EQ(back->peakMemoryBytes, metadata.peakMemoryBytes);
  ASSERT_EQ(back->loras.size(), 2);
  EXPECT_EQ(back->loras[1].strength, lora.strength);
  EXPECT_EQ(back->loras[1].path, lora.path);
  // Absent optionals are left out.
  metadata.generationSeconds.reset();
  metadata.peakMemoryBytes.reset();
  const QJsonObject object = QJsonDocument::fromJson(RecordsJson::encodeSidecar(metadata)).object();
  EXPECT_FALSE(object.contains("generationSeconds"));
  EXPECT_FALSE(object.contains("peakMemoryBytes"));
}

TEST(RecordsJson, PresetsFile) {
  const QByteArray handWritten =
      R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","loras":[{"id":"0F8E4C6A-2B1D-4C3E-9A7B-5D6E7F809A1B","path":"/l/a.safetensors","strength":1}],"name":"Portraits"},)"
      R"({"name":"Empty","loras":[],"id":"0f8e4c6a-2b1d-4c3e-9a7b-5d6e7f809a1b","color":"red"}])";
  const std::optional<QList<LoRAPreset>> presets = RecordsJson::decodePresetsFile(handWritten);
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 2);
  EXPECT_EQ((*presets)[0].name, "Portraits");
  EXPECT_EQ(uuidText((*presets)[0].id), kOtherId);
  ASSERT_EQ((*presets)[0].loras.size(), 1);
  EXPECT_EQ((*presets)[0].loras[0].path, "/l/a.safetensors");
  EXPECT_TRUE((*presets)[1].loras.isEmpty());

  const QByteArray written = RecordsJson::encodePresetsFile(*presets);
  EXPECT_FALSE(written.contains(' '));
  EXPECT_FALSE(written.contains('\n'));
  EXPECT_TRUE(written.startsWith('['));
  const QJsonArray array = QJsonDocument::fromJson(written).array();
  EXPECT_EQ(array[1].toObject().value("id").toString(), kId);  // upper case on output
  EXPECT_FALSE(array[1].toObject().contains("color"));
  const std::optional<QList<LoRAPreset>> back = RecordsJson::decodePresetsFile(written);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].loras[0].id, (*presets)[0].loras[0].id);

  struct Case {
    const char* name;
    const char* json;
  };
  for (const Case& c : {Case{"object, not array", R"({"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","name":"A","loras":[]})"},
                        Case{"no name", R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","loras":[]}])"},
                        Case{"no loras", R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","name":"A"}])"},
                        Case{"no id", R"([{"name":"A","loras":[]}])"},
                        Case{"one bad of two",
                             R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","name":"A","loras":[]},{"name":"B","loras":[]}])"},
                        Case{"truncated", R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","name":"A","lo)"}}) {
    EXPECT_FALSE(RecordsJson::decodePresetsFile(QByteArray(c.json))) << c.name;
  }
  EXPECT_EQ(RecordsJson::decodePresetsFile("[]")->size(), 0);
}

TEST(RecordsJson, RecentPromptsUseSecondsSince2001) {
  const QByteArray handWritten = R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","text":"cat","usedAt":787654321.25}])";
  const std::optional<QList<RecentPrompt>> prompts = RecordsJson::decodeRecentPrompts(handWritten);
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1);
  EXPECT_EQ((*prompts)[0].text, "cat");
  EXPECT_EQ((*prompts)[0].usedAt, QDateTime(QDate(2025, 12, 17), QTime(8, 52, 1, 250), QTimeZone::utc()));
  EXPECT_EQ(RecordsJson::referenceDateSeconds(QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc())), 0.0);

  const std::optional<QList<RecentPrompt>> back = RecordsJson::decodeRecentPrompts(RecordsJson::encodeRecentPrompts(*prompts));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *prompts);
  const QJsonObject object = QJsonDocument::fromJson(RecordsJson::encodeRecentPrompts(*prompts)).array()[0].toObject();
  EXPECT_EQ(object.value("usedAt").toDouble(), 787654321.25);

  for (const char* bad : {R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","text":"cat"}])",
                          R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","text":"cat","usedAt":"2025-01-01"}])",
                          R"([{"id":"7A0C1D2E-3F40-4152-8637-48596A7B8C9D","text":"cat","usedAt":1e300}])",
                          R"([{"text":"cat","usedAt":1}])"}) {
    EXPECT_FALSE(RecordsJson::decodeRecentPrompts(QByteArray(bad))) << bad;
  }
}

TEST(RecordsJson, LoRAListSetting) {
  LoRAItem a;
  a.path = "/a";
  a.strength = 2;
  LoRAItem b;
  b.path = "/b";
  b.displayName = "B";
  b.strength = 0;
  const QByteArray written = RecordsJson::encodeLoRAItems({a, b});
  EXPECT_FALSE(written.contains('\n'));
  const std::optional<QList<LoRAItem>> back = RecordsJson::decodeLoRAItems(written);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2);
  EXPECT_EQ((*back)[0].id, a.id);
  EXPECT_FALSE((*back)[0].displayName);
  EXPECT_EQ((*back)[1].displayName, "B");
  EXPECT_FALSE(RecordsJson::decodeLoRAItems("{}"));
  EXPECT_FALSE(RecordsJson::decodeLoRAItems(R"([{"path":"/a","strength":1}])"));
}
