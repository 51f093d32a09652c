#pragma once
// The P-256 group and owning wrappers for OpenSSL's big numbers and points.
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace mirevolt {

struct P256 {
  EC_GROUP* group;
  const BIGNUM* order;
};
// Built once; shared read-only by every thread.
const P256& p256();

struct BnClear {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnClear>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;

class BnCtx {
public:
  BnCtx() : ctx_(BN_CTX_secure_new()) {}
  ~BnCtx() { BN_CTX_free(ctx_); }
  BnCtx(const BnCtx&) = delete;
  BnCtx& operator=(const BnCtx&) = delete;
  BN_CTX* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

private:
  BN_CTX* ctx_;
};

inline Bn bn_from_bytes(const void* p, size_t n) {
  return Bn(BN_bin2bn(static_cast<const unsigned char*>(p), static_cast<int>(n), nullptr));
}

} // namespace mirevolt
