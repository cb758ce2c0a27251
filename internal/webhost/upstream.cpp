#include "internal/webhost/upstream.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

#include "pkg/core/text.h"

namespace talveron::webhost {

core::Result<Upstream> ParseUpstream(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return core::Fail("上游地址 " + core::Quote(url) + " 无效: " + std::string(why));
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad("不是完整的 URL");
  const boost::urls::url_view& u = *parsed;
  Upstream out;
  std::string scheme = u.scheme();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return bad("协议必须是 http 或 https");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return bad("缺少主机");
  if (u.has_userinfo()) return bad("不能含用户信息");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name:
      out.host = u.host_name();
      break;
    default:
      return bad("主机无法连接");
  }
  if (out.host.empty()) return bad("缺少主机");
  if (u.has_port()) {
    const std::string port = u.port();
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) == 0 || std::stoi(port) > 65535) {
      return bad("端口无效");
    }
    out.port = std::to_string(std::stoi(port));
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.authority = u.encoded_host_and_port();
  out.path = u.encoded_path();
  out.query = u.encoded_query();
  out.text = std::string(url);
  return out;
}

std::string UpstreamTarget(const Upstream& upstream, std::string_view raw_path, std::string_view raw_query) {
  std::string target;
  const std::string_view a = upstream.path;
  const bool a_slash = !a.empty() && a.back() == '/';
  const bool b_slash = !raw_path.empty() && raw_path.front() == '/';
  if (a_slash && b_slash) {
    target = std::string(a) + std::string(raw_path.substr(1));
  } else if (!a_slash && !b_slash) {
    target = std::string(a) + "/" + std::string(raw_path);
  } else {
    target = std::string(a) + std::string(raw_path);
  }
  if (!upstream.query.empty() && !raw_query.empty()) {
    target += "?" + upstream.query + "&" + std::string(raw_query);
  } else if (!upstream.query.empty() || !raw_query.empty()) {
    target += "?" + upstream.query + std::string(raw_query);
  }
  return target;
}

}  // namespace talveron::webhost
