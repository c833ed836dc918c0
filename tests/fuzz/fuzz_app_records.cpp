// Readers of the metadata sidecar, the presets file and the two stored LoRA
// and prompt lists on arbitrary bytes: each either yields whole records or
// nothing, never crashes, and whatever it reads can be written again and
// reads back to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/records/app_error.h"
#include "app/records/records_json.h"

namespace {

// Writing what was read never fails (the JSON parser yields only finite
// numbers), and a second round trip changes nothing.
template <typename Value, typename Encode, typename Decode>
void roundTrip(const Value& value, Encode encode, Decode decode) {
  QByteArray first;
  try {
    first = encode(value);
  } catch (const AppError&) {
    std::abort();
  }
  const auto again = decode(first);
  if (!again) std::abort();
  if (encode(*again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (const auto metadata = RecordsJson::decodeSidecar(bytes)) {
    roundTrip(*metadata, RecordsJson::encodeSidecar, RecordsJson::decodeSidecar);
  }
  if (const auto presets = RecordsJson::decodePresetsFile(bytes)) {
    roundTrip(*presets, RecordsJson::encodePresetsFile, RecordsJson::decodePresetsFile);
  }
  if (const auto loras = RecordsJson::decodeLoRAItems(bytes)) {
    roundTrip(*loras, RecordsJson::encodeLoRAItems, RecordsJson::decodeLoRAItems);
  }
  if (const auto prompts = RecordsJson::decodeRecentPrompts(bytes)) {
    roundTrip(*prompts, RecordsJson::encodeRecentPrompts, RecordsJson::decodeRecentPrompts);
  }
  return 0;
}
