/*
 * Builds the page's content security policy from fixed directives. Images are allowed from self,
 * data: and any extra sources, and connections only to the sources passed in.
 */
#include "embed/content_policy.hpp"

namespace mirevolt {

std::string content_security_policy(std::string_view extra_img_sources,
                                    std::string_view connect_sources) {
  std::string img = "'self' data:";
  if (!extra_img_sources.empty()) (img += ' ') += extra_img_sources;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + img +
         "; font-src 'self' data:; connect-src " + std::string(connect_sources) +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

} // namespace mirevolt
