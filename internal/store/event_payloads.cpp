#include "internal/store/event_payloads.h"

#include <zstd.h>

#include <string>
#include <utility>

namespace talveron::store {
namespace {

// The first bytes of a zstd frame; a JSON text never starts with them.
constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
// Fast, and still a tenth or less of a view's text.
constexpr int kLevel = 1;

bool IsPacked(std::string_view payload) {
  if (payload.size() < sizeof kZstdMagic) return false;
  for (size_t i = 0; i < sizeof kZstdMagic; ++i) {
    if (static_cast<unsigned char>(payload[i]) != kZstdMagic[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Blob> PackedPayload(const Event& event) {
  if (event.resource_type != kPackedPayloadResource || event.payload.size() < kPackedPayloadFrom) return std::nullopt;
  Blob packed;
  packed.bytes.resize(ZSTD_compressBound(event.payload.size()));
  const size_t n =
      ZSTD_compress(packed.bytes.data(), packed.bytes.size(), event.payload.data(), event.payload.size(), kLevel);
  // Kept as text when compressing fails.
  if (ZSTD_isError(n) != 0) return std::nullopt;
  packed.bytes.resize(n);
  return packed;
}

core::Status UnpackPayload(Event& event) {
  if (!IsPacked(event.payload)) return core::Ok();
  const unsigned long long size = ZSTD_getFrameContentSize(event.payload.data(), event.payload.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return core::Fail(core::Error::New("事件 " + event.id + " 的压缩负载无法读取"));
  }
  std::string text(size, '\0');
  const size_t n = ZSTD_decompress(text.data(), text.size(), event.payload.data(), event.payload.size());
  if (ZSTD_isError(n) != 0 || n != size) {
    return core::Fail(core::Error::New("事件 " + event.id + " 的压缩负载无法解压: " + ZSTD_getErrorName(n)));
  }
  event.payload = std::move(text);
  return core::Ok();
}

}  // namespace talveron::store
