/*
 * Builds the P-256 group once, on first use; a failed build leaves both pointers null.
 */
#include "cloud/p256.hpp"

#include <openssl/obj_mac.h>

namespace mirevolt {

const P256& p256() {
  static const P256 curve = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return P256{g, g ? EC_GROUP_get0_order(g) : nullptr};
  }();
  return curve;
}

} // namespace mirevolt
