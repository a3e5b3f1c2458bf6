// The decode budget: the bytes one decode may allocate from what its file declares.
#include "pipeline/decode/decode.h"

namespace lumenfold::decode {

Result<void> DecodeBudget::take_image(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  if (exceeds_limit(width, height, bytes_per_pixel)) {
    refused_ = true;
    return fail(kLimitDetail);
  }
  return take(width * height, 4);  // no overflow: the product lies within the limit
}

Result<void> DecodeBudget::take(uint64_t count, uint64_t size) {
  const unsigned __int128 wanted = static_cast<unsigned __int128>(count) * size;
  if (wanted > left()) {
    refused_ = true;
    refused_by_room_ = wanted <= kDecodeLimitBytes - taken_;
    return fail(limit_detail());
  }
  taken_ += count * size;
  return {};
}

bool DecodeBudget::try_take(uint64_t bytes) { return take(bytes).ok(); }

void DecodeBudget::give_back(uint64_t bytes) { taken_ -= bytes < taken_ ? bytes : taken_; }

const std::string& DecodeBudget::limit_detail() const {
  const bool room_binds = refused_ ? refused_by_room_ : room_.bytes < kDecodeLimitBytes;
  return room_binds ? room_.detail : kLimitDetail;
}

}  // namespace lumenfold::decode
