#include "internal/store/event_payloads.h"

#include <zstd.h>

#include <memory>
#include <string>
#include <string_view>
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

// A compression context and an output buffer, kept from one payload to
// the next: made afresh, the context's tables and the zero-filled buffer
// cost more than compressing a view. The bytes are those of ZSTD_compress
// at the same level.
class Compressor {
 public:
  Compressor() : ctx_(ZSTD_createCCtx()) {}
  ~Compressor() { ZSTD_freeCCtx(ctx_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The size of the frame at Output, or a zstd error code.
  size_t Compress(std::string_view text) {
    if (ctx_ == nullptr) return static_cast<size_t>(-1);  // an error code for ZSTD_isError
    const size_t bound = ZSTD_compressBound(text.size());
    if (capacity_ < bound) {
      output_ = std::make_unique_for_overwrite<char[]>(bound);
      capacity_ = bound;
    }
    return ZSTD_compressCCtx(ctx_, output_.get(), capacity_, text.data(), text.size(), kLevel);
  }
  const char* Output() const { return output_.get(); }

 private:
  ZSTD_CCtx* ctx_;
  std::unique_ptr<char[]> output_;
  size_t capacity_ = 0;
};

Compressor& ThreadCompressor() {
  thread_local Compressor compressor;
  return compressor;
}

}  // namespace

std::optional<Blob> PackedPayload(const Event& event) {
  if (event.resource_type != kPackedPayloadResource || event.payload.size() < kPackedPayloadFrom) return std::nullopt;
  Compressor& compressor = ThreadCompressor();
  const size_t n = compressor.Compress(event.payload);
  // Kept as text when compressing fails.
  if (ZSTD_isError(n) != 0) return std::nullopt;
  Blob packed;
  packed.bytes.assign(compressor.Output(), n);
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
