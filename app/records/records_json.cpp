/*
 * Turns the stored records into JSON and back, without any state of its own. The encode overloads
 * build one object per record and call each other for nested LoRA lists; a value that JSON can't
 * hold throws before any bytes exist. The decoders read every member first, test them together,
 * and only then fill a record. The whole-document functions wrap these: bytes go through parse,
 * then through decodeArray or a single record decoder. An empty optional means unreadable, which
 * is different from an empty list.
 */
#include "app/records/records_json.h"

#include "app/records/app_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace RecordsJson {

namespace {

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double kReferenceOffset = 978307200.0;
// Dates beyond this many seconds from the reference cannot come from a clock.
constexpr double kDateLimit = 1e13;

// Qt writes NaN and infinity as null. A strength saved that way would make its LoRA item
// unreadable later, so the encoders stop here instead.
double finite(double value) {
  if (!std::isfinite(value)) {
    throw AppError(QStringLiteral("The data could not be encoded because it holds a number that is not finite."));
  }
  return value;
}

// Up to 2^63 - 1 the number is stored as an exact integer. Above that only a double can carry it,
// so low digits may round: 9223372036854775809 is written as 9223372036854775808.
QJsonValue unsignedValue(quint64 value) {
  if (value <= static_cast<quint64>(std::numeric_limits<qint64>::max())) return QJsonValue(static_cast<qint64>(value));
  return QJsonValue(static_cast<double>(value));
}

// A missing key yields an undefined value, which is not a string, so missing and wrong kind give
// the same empty result. An empty string counts as present.
std::optional<QString> stringMember(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

// Qt reports whole JSON numbers as doubles too, so a strength written as 1 reads as 1.0. The text
// "1" is refused.
std::optional<double> numberMember(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isDouble()) return std::nullopt;
  return value.toDouble();
}

std::optional<QUuid> uuidMember(const QJsonObject& object, const char* key) {
  const std::optional<QString> text = stringMember(object, key);
  if (!text) return std::nullopt;
  return uuidFromText(*text);
}

// A JSON number that is a whole value in the range of a signed 64-bit integer.
std::optional<qint64> integerValue(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  // The variant shows whether Qt holds the number as a 64-bit integer. Reading that directly keeps
  // every digit, while a double would turn 9007199254740993 into 9007199254740992.
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) return variant.toLongLong();
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  // The bounds differ on purpose: -2^63 fits the type, but 2^63 is one more than its maximum.
  // Casting a double outside the range is undefined behaviour, so this test must come before the
  // cast.
  if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return std::nullopt;
  return static_cast<qint64>(number);
}

std::optional<quint64> unsignedIntegerValue(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong) {
    const qint64 number = variant.toLongLong();
    if (number < 0) return std::nullopt;
    return static_cast<quint64>(number);
  }
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  // Numbers from 2^63 up to just below 2^64 arrive here, since they don't fit the signed integer
  // handled above. 2^64 itself is already one too many for the cast.
  if (number < 0 || number >= 18446744073709551616.0) return std::nullopt;
  return static_cast<quint64>(number);
}

// Missing or null: absent (the outer optional holds nothing inside);
// a value of the wrong kind: unreadable (the outer optional is empty).
template <typename T, typename Read>
std::optional<std::optional<T>> optionalMember(const QJsonObject& object, const char* key, Read read) {
  const QJsonValue value = object.value(QLatin1String(key));
  // The explicit std::optional<T>() fills the outer optional with an empty inner one. Returning
  // std::nullopt here would instead mark the whole record unreadable.
  if (value.isUndefined() || value.isNull()) return std::optional<T>();
  std::optional<T> parsed = read(value);
  if (!parsed) return std::nullopt;
  return parsed;
}

// All or nothing: one unreadable element among three gives no list, not a list of two. An empty
// array is valid and gives an empty list.
template <typename T, typename Decode>
std::optional<QList<T>> decodeArray(const QJsonValue& value, Decode decode) {
  if (!value.isArray()) return std::nullopt;
  const QJsonArray array = value.toArray();
  QList<T> result;
  result.reserve(array.size());
  for (const QJsonValue& element : array) {
    std::optional<T> decoded = decode(element);
    if (!decoded) return std::nullopt;
    result.append(std::move(*decoded));
  }
  return result;
}

// The record types live in the global namespace, so argument lookup can't find encode inside
// RecordsJson. The overloads must be declared before this template, which the header does; a new
// record type needs its overload declared there too.
template <typename T>
QJsonArray encodeArray(const QList<T>& values) {
  QJsonArray array;
  for (const T& value : values) array.append(encode(value));
  return array;
}

// Hands back an array or an object as one kind of value, leaving it to the caller's decoder to
// refuse the wrong one. Empty input is a parse error and gives nothing.
std::optional<QJsonValue> parse(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  if (document.isArray()) return QJsonValue(document.array());
  if (document.isObject()) return QJsonValue(document.object());
  return std::nullopt;
}

}  // namespace

// Milliseconds survive as the fraction: 2001-01-01 00:00:01.500 UTC is 978307201500 ms, which
// becomes 978307201.5 and then 1.5.
double referenceDateSeconds(const QDateTime& date) {
  return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0 - kReferenceOffset;
}

QDateTime dateFromReferenceSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kDateLimit) return {};
  return QDateTime::fromMSecsSinceEpoch(std::llround((seconds + kReferenceOffset) * 1000.0), QTimeZone::utc());
}

// The strength is written as it stands, without the clamping rule: 5.0 is stored as 5.0. An empty
// display name is written too, because it differs from having none.
QJsonObject encode(const LoRAItem& item) {
  QJsonObject object;
  object.insert(QStringLiteral("id"), uuidText(item.id));
  object.insert(QStringLiteral("path"), item.path);
  if (item.displayName) object.insert(QStringLiteral("displayName"), *item.displayName);
  object.insert(QStringLiteral("strength"), finite(item.strength));
  return object;
}

QJsonObject encode(const RecentPrompt& prompt) {
  // An invalid date would still convert to some number and be stored as a real moment, so it has
  // to be caught before the conversion.
  if (!prompt.usedAt.isValid()) throw AppError(QStringLiteral("The data could not be encoded because a date is missing."));
  QJsonObject object;
  object.insert(QStringLiteral("id"), uuidText(prompt.id));
  object.insert(QStringLiteral("text"), prompt.text);
  object.insert(QStringLiteral("usedAt"), finite(referenceDateSeconds(prompt.usedAt)));
  return object;
}

QJsonObject encode(const LoRAPreset& preset) {
  QJsonObject object;
  object.insert(QStringLiteral("id"), uuidText(preset.id));
  object.insert(QStringLiteral("name"), preset.name);
  // A single strength that is not finite throws out of the nested encoder and stops the whole
  // preset.
  object.insert(QStringLiteral("loras"), encodeArray(preset.loras));
  return object;
}

QJsonObject encode(const GenerationMetadata& metadata) {
  QJsonObject object;
  object.insert(QStringLiteral("prompt"), metadata.prompt);
  object.insert(QStringLiteral("pixelWidth"), metadata.pixelWidth);
  object.insert(QStringLiteral("pixelHeight"), metadata.pixelHeight);
  object.insert(QStringLiteral("fastMode"), metadata.fastMode);
  object.insert(QStringLiteral("loras"), encodeArray(metadata.loras));
  // Only absence leaves the key out; a measured 0 is still written and reads back as 0.
  if (metadata.generationSeconds) object.insert(QStringLiteral("generationSeconds"), finite(*metadata.generationSeconds));
  if (metadata.peakMemoryBytes) object.insert(QStringLiteral("peakMemoryBytes"), unsignedValue(*metadata.peakMemoryBytes));
  return object;
}

std::optional<LoRAItem> decodeLoRAItem(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const std::optional<QUuid> id = uuidMember(object, "id");
  const std::optional<QString> path = stringMember(object, "path");
  const std::optional<double> strength = numberMember(object, "strength");
  const auto displayName =
      optionalMember<QString>(object, "displayName", [](const QJsonValue& v) -> std::optional<QString> {
        if (!v.isString()) return std::nullopt;
        return v.toString();
      });
  // For displayName this tests the outer optional only. A missing or null name passes as "no
  // name", while a number in its place refuses the item.
  if (!id || !path || !strength || !displayName) return std::nullopt;
  LoRAItem item;
  // A new item starts with a random id; the stored one replaces it so that identity survives a
  // save and a load.
  item.id = *id;
  item.path = *path;
  item.displayName = *displayName;
  item.strength = *strength;
  return item;
}

std::optional<RecentPrompt> decodeRecentPrompt(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const std::optional<QUuid> id = uuidMember(object, "id");
  const std::optional<QString> text = stringMember(object, "text");
  const std::optional<double> usedAt = numberMember(object, "usedAt");
  if (!id || !text || !usedAt) return std::nullopt;
  const QDateTime date = dateFromReferenceSeconds(*usedAt);
  // A number such as 2e13 passes as JSON but lies beyond the date limit, so the prompt is refused
  // here.
  if (!date.isValid()) return std::nullopt;
  RecentPrompt prompt;
  prompt.id = *id;
  prompt.text = *text;
  prompt.usedAt = date;
  return prompt;
}

std::optional<LoRAPreset> decodeLoRAPreset(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const std::optional<QUuid> id = uuidMember(object, "id");
  const std::optional<QString> name = stringMember(object, "name");
  // A missing "loras" key is undefined, not an array, and makes the preset unreadable. The count
  // is not compared with kMaximumLoRAs.
  std::optional<QList<LoRAItem>> loras = decodeArray<LoRAItem>(object.value(QLatin1String("loras")), decodeLoRAItem);
  if (!id || !name || !loras) return std::nullopt;
  LoRAPreset preset;
  preset.id = *id;
  preset.name = *name;
  preset.loras = std::move(*loras);
  return preset;
}

std::optional<GenerationMetadata> decodeGenerationMetadata(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const std::optional<QString> prompt = stringMember(object, "prompt");
  const std::optional<qint64> width = integerValue(object.value(QLatin1String("pixelWidth")));
  const std::optional<qint64> height = integerValue(object.value(QLatin1String("pixelHeight")));
  const QJsonValue fastMode = object.value(QLatin1String("fastMode"));
  std::optional<QList<LoRAItem>> loras = decodeArray<LoRAItem>(object.value(QLatin1String("loras")), decodeLoRAItem);
  const auto seconds = optionalMember<double>(object, "generationSeconds", [](const QJsonValue& v) -> std::optional<double> {
    if (!v.isDouble()) return std::nullopt;
    return v.toDouble();
  });
  const auto peak = optionalMember<quint64>(object, "peakMemoryBytes", unsignedIntegerValue);
  // Width and height must be whole numbers, so 1024.5 is refused, but they are not checked for
  // sign or against the pixel table.
  if (!prompt || !width || !height || !fastMode.isBool() || !loras || !seconds || !peak) return std::nullopt;
  GenerationMetadata metadata;
  metadata.prompt = *prompt;
  metadata.pixelWidth = *width;
  metadata.pixelHeight = *height;
  metadata.fastMode = fastMode.toBool();
  metadata.loras = std::move(*loras);
  metadata.generationSeconds = *seconds;
  metadata.peakMemoryBytes = *peak;
  return metadata;
}

QByteArray encodeLoRAItems(const QList<LoRAItem>& items) {
  return QJsonDocument(encodeArray(items)).toJson(QJsonDocument::Compact);
}

std::optional<QList<LoRAItem>> decodeLoRAItems(const QByteArray& json) {
  const std::optional<QJsonValue> value = parse(json);
  if (!value) return std::nullopt;
  return decodeArray<LoRAItem>(*value, decodeLoRAItem);
}

QByteArray encodeRecentPrompts(const QList<RecentPrompt>& prompts) {
  return QJsonDocument(encodeArray(prompts)).toJson(QJsonDocument::Compact);
}

// One damaged prompt makes the whole list unreadable, so a caller can tell damage from an empty
// history.
std::optional<QList<RecentPrompt>> decodeRecentPrompts(const QByteArray& json) {
  const std::optional<QJsonValue> value = parse(json);
  if (!value) return std::nullopt;
  return decodeArray<RecentPrompt>(*value, decodeRecentPrompt);
}

QByteArray encodePresetsFile(const QList<LoRAPreset>& presets) {
  return QJsonDocument(encodeArray(presets)).toJson(QJsonDocument::Compact);
}

std::optional<QList<LoRAPreset>> decodePresetsFile(const QByteArray& json) {
  const std::optional<QJsonValue> value = parse(json);
  if (!value) return std::nullopt;
  return decodeArray<LoRAPreset>(*value, decodeLoRAPreset);
}

QByteArray encodeSidecar(const GenerationMetadata& metadata) {
  // Indented output has one member per line and sorted keys.
  return QJsonDocument(encode(metadata)).toJson(QJsonDocument::Indented);
}

// An array at the top level parses but is refused by the record decoder. The image store then
// shows the image without metadata.
std::optional<GenerationMetadata> decodeSidecar(const QByteArray& json) {
  const std::optional<QJsonValue> value = parse(json);
  if (!value) return std::nullopt;
  return decodeGenerationMetadata(*value);
}

}  // namespace RecordsJson
