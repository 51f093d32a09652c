#pragma once
// The one content security policy of the front end's pages. The desktop window and the
// remote host differ only in what images may come from and where the page may connect.
#include <string>
#include <string_view>

namespace mirevolt {

std::string content_security_policy(std::string_view extra_img_sources,
                                    std::string_view connect_sources);

} // namespace mirevolt
