// The set-up that the HTTP exchanges on libcurl share (the model drivers'
// event streams, the MCP HTTP transport, the programs' requests of
// request.h). Included only by the sources that drive libcurl themselves;
// the library is started by the program (global_init.h).
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace talveron::httpstream {

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type);

// The address without user information, query or fragment: what messages
// and logs may show of it.
std::string SafeUrl(std::string_view url);

// The proxy for url as libcurl would take it from the environment: for http
// only the lower-case "http_proxy" (the upper-case name can be set from a
// request header in CGI-like settings), for https "https_proxy" or
// "HTTPS_PROXY", then "all_proxy" or "ALL_PROXY"; empty for none. Read
// through the locked environment (configuration reloads set variables while
// requests run) and given to libcurl explicitly, so that libcurl never reads
// the environment itself.
std::string ProxyFor(std::string_view url);
// The hosts that bypass the proxy: "no_proxy" or "NO_PROXY"; empty for none.
std::string NoProxy();

// What an easy handle of a streamed exchange is set up with. The texts and
// the header list must outlive the transfer.
struct EasySetup {
  const char* url = nullptr;
  curl_slist* headers = nullptr;
  curl_write_callback on_header = nullptr;  // each header line, with its line end
  curl_write_callback on_body = nullptr;    // the body bytes as they arrive
  void* user = nullptr;                     // handed to both callbacks
  char* errbuf = nullptr;                   // CURL_ERROR_SIZE bytes for libcurl's error text
  const char* proxy = "";                   // "": no proxy, whatever the environment
  const char* no_proxy = "";                // "": no exceptions
};

// Sets up easy for http and https only, without signals, with TCP
// keep-alive and the given proxy.
void SetUpEasy(CURL* easy, const EasySetup& setup);

// The method: "GET" and "HEAD" send no body; "POST", "PUT" and "PATCH"
// send body (which must outlive the transfer) with its length, even when
// it is empty; any other name is sent as it is, with body when it is not
// empty.
void SetMethod(CURL* easy, const char* method, std::string_view body);

// The certificates a TLS peer is checked against: the system's store, or
// the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name (each
// replaces the system's own, as OpenSSL programs take them).
struct TrustStore {
  std::string cert_file;  // empty: the system's bundle
  std::string cert_dir;   // empty: the system's folder
};
// Read through the locked environment.
TrustStore TrustFromEnvironment();
void SetTrust(CURL* easy, const TrustStore& trust);

}  // namespace talveron::httpstream
