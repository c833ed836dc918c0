// JSON forms of the stored records. Keys are the field names; UUIDs are
// written as upper-case 36-character text; optional fields are left out when
// absent. Reading is strict per record: a missing required key or a value of
// the wrong kind makes the whole record unreadable; unknown keys are ignored.
// A number that is not finite cannot be encoded: the encoders throw AppError
// and nothing is produced.
#pragma once

#include "app/records/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace RecordsJson {

QJsonObject encode(const LoRAItem& item);
QJsonObject encode(const RecentPrompt& prompt);
QJsonObject encode(const LoRAPreset& preset);
QJsonObject encode(const GenerationMetadata& metadata);

std::optional<LoRAItem> decodeLoRAItem(const QJsonValue& value);
std::optional<RecentPrompt> decodeRecentPrompt(const QJsonValue& value);
std::optional<LoRAPreset> decodeLoRAPreset(const QJsonValue& value);
std::optional<GenerationMetadata> decodeGenerationMetadata(const QJsonValue& value);

// A date as JSON: seconds since 2001-01-01 00:00:00 UTC.
double referenceDateSeconds(const QDateTime& date);
QDateTime dateFromReferenceSeconds(double seconds);

// Whole documents.
// Settings "generation.loras": a compact array of LoRAItem.
QByteArray encodeLoRAItems(const QList<LoRAItem>& items);
std::optional<QList<LoRAItem>> decodeLoRAItems(const QByteArray& json);
// Settings "generation.recentPrompts": a compact array of RecentPrompt.
QByteArray encodeRecentPrompts(const QList<RecentPrompt>& prompts);
std::optional<QList<RecentPrompt>> decodeRecentPrompts(const QByteArray& json);
// "presets.json": a compact array of LoRAPreset.
QByteArray encodePresetsFile(const QList<LoRAPreset>& presets);
std::optional<QList<LoRAPreset>> decodePresetsFile(const QByteArray& json);
// The metadata sidecar: one GenerationMetadata, indented, keys sorted.
QByteArray encodeSidecar(const GenerationMetadata& metadata);
std::optional<GenerationMetadata> decodeSidecar(const QByteArray& json);

}  // namespace RecordsJson
