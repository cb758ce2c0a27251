/*
 * Sets up libcurl easy handles for HTTP exchanges and prepares the texts that go with them.
 * ProxyFor, NoProxy and TrustFromEnvironment read environment variables through FirstSet, while
 * SetUpEasy, SetMethod and SetTrust only write options to the handle they are given. The caller
 * carries the values from one group to the other and starts the transfer itself.
 */
#include "pkg/httpstream/curl_setup.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "pkg/core/env.h"
#include "pkg/core/text.h"

namespace talveron::httpstream {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first set variable among names, read through the locked environment.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to an empty text counts as unset, so the next name gets its turn.
    if (auto value = core::env::Lookup(name); value && !value->empty()) return *value;
  }
  return "";
}

}  // namespace

std::string MediaType(std::string_view content_type) {
  // Without a ";" find gives npos, and substr then takes the whole value.
  return Lower(core::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

std::string SafeUrl(std::string_view url) {
  // Cut first, so that a "://" or "@" inside the query cannot be taken for part of the address.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme = rest.find("://");
  std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t path_start = rest.find('/', host_start);
  std::string_view authority =
      rest.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos : path_start - host_start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, host_start)) + std::string(rest.substr(host_start + at + 1));
}

std::string ProxyFor(std::string_view url) {
  std::string scheme = Lower(url.substr(0, url.find(':')));
  std::string proxy;
  if (scheme == "http") proxy = FirstSet({"http_proxy"});
  if (scheme == "https") proxy = FirstSet({"https_proxy", "HTTPS_PROXY"});
  // Reached for other schemes too, and when the scheme's own variable is unset or empty.
  if (proxy.empty()) proxy = FirstSet({"all_proxy", "ALL_PROXY"});
  return proxy;
}

std::string NoProxy() { return FirstSet({"no_proxy", "NO_PROXY"}); }

void SetUpEasy(CURL* easy, const EasySetup& setup) {
  curl_easy_setopt(easy, CURLOPT_URL, setup.url);
  // libcurl's signal-based timeouts affect the whole process and do not suit programs with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, setup.headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, setup.on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, setup.user);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, setup.on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, setup.user);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, setup.errbuf);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, setup.proxy);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, setup.no_proxy);
}

void SetMethod(CURL* easy, const char* method, std::string_view body) {
  auto is = [method](const char* name) { return std::strcmp(method, name) == 0; };
  if (is("GET")) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (is("HEAD")) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (is("POST") || is("PUT") || is("PATCH") || !body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes. The explicit size lets a body contain
    // zero bytes and needs no terminator.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // CURLOPT_POST alone would send "POST"; this changes only the method word, so a PUT still
    // carries the body set above.
    if (!is("POST")) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  }
}

TrustStore TrustFromEnvironment() { return TrustStore{FirstSet({"SSL_CERT_FILE"}), FirstSet({"SSL_CERT_DIR"})}; }

void SetTrust(CURL* easy, const TrustStore& trust) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty field leaves the option untouched, and with it libcurl's default.
  if (!trust.cert_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust.cert_file.c_str());
  if (!trust.cert_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, trust.cert_dir.c_str());
}

}  // namespace talveron::httpstream
